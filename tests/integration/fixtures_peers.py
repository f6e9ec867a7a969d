"""Fixtures that start the test peers (fake master, metadata service, proxy, job server)."""
