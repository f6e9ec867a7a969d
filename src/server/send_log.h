// The link's send queue: every package offered for the job server, in the order it goes out,
// from the moment it is offered until the job server's side has acknowledged every byte of its
// frame, also across connections. The link (ServerTalk) offers packages, writes the next one,
// says where a written frame ends in the stream, what the peer has acknowledged and when a
// connection ended; the job queue offers results; the control replies read the figures. Any
// thread, under its own mutex_; it never reaches back into the link.
//
// Invariants (under mutex_):
// - One order: files by their numbers, heartbeats ahead of what waits on disk.
// - Where each package is: a head in memory, from the entries written on this connection (the
//   first sent_) to those waiting to be written (up to head_); then cold_ entries on disk alone,
//   the first unsized_ of them taken over and not sized yet; then what the disk refused, in
//   memory behind them, which joins the head once none waits on disk. Memory is a cache of the
//   head, loaded one entry at a time as the writer reaches it.
// - The memory figures count every entry whose payload is in memory, written or not, until it
//   leaves the log: what the library or the system holds still takes its room.
// - What is on disk and when it leaves: with the disk part open, a result is on disk from the
//   moment it is queued until it is acknowledged, and so is whatever passed the memory bounds
//   or joined what waits there. A file leaves when its package is acknowledged or dropped; a
//   removal that failed is tried again (RemoveAgain) until it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/tlv_package.h"
#include "common/wire_state.h"
#include "server/drop_ledger.h"
#include "server/send_priority.h"
#include "server/spill_queue.h"

namespace server {

class SendLog {
 public:
  // Writes one package as a frame; returns the bytes written (below the frame's length, or
  // negative, on failure).
  using FrameWriter = std::function<int32_t(const common::TLVPackage&)>;

  SendLog() = default;
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  // Offers a package for sending; it waits in the log until the job server's side has
  // acknowledged every byte of its frame, also across reconnections, in the order offered: a
  // connection that ends first takes what it had not had acknowledged back, to be sent again
  // whole, except heartbeats, which belong to their connection and go with it. The log holds at
  // most max_msg_reside_size bytes and max_msg_queue_size packages in memory; with its disk part
  // open (OpenSpool), a result (kFinal, kAnswer) is on disk too from now until it is
  // acknowledged, a result or progress package beyond the memory bounds goes on on disk, and
  // once packages wait there, every later one joins them. Past the disk part's room a progress
  // message or answer is dropped with a WARN and counted in discard_. A package the disk has no
  // room for or refuses (logged) stays in memory, behind what waits on disk, and the memory's
  // rules hold, as without the disk part: a package that would pass the bounds is dropped with
  // a WARN and counted in discard_, unless its priority lets queued progress messages make room
  // (oldest first, each one counted in discard_); a kFinal package is queued even when they
  // cannot, so that no job's final result is ever lost. A package that holds no frame (its
  // builder refused it, and said so) is dropped and counted. A progress package's tag names the
  // job whose output it carries: dropped or shed, its bytes count against that job in Drops(),
  // and once the job's final result is built (DropLedger::TakeForFinal) it is no longer shed.
  // Moved into the log: pass an rvalue to avoid a copy. Any thread; always 0.
  int32_t Enqueue(common::TLVPackage pkg, SendPriority priority = SendPriority::kPlain,
                  const DropTag& tag = {});
  // The jobs' output this log dropped. Any thread.
  DropLedger& Drops() { return drops_; }
  // Whether a job may start (running: the jobs that run and may still queue a final result):
  // on disk while its last write succeeded and the finals of the running jobs and the new one,
  // each as long as a frame may be, stay within its bound and the file system's reserve of
  // bytes and files; else in memory, where the packages that stay once every queued progress
  // message is shed hold fewer than max_msg_reside_size bytes and max_msg_queue_size packages.
  // The job queue starts no job otherwise, so that final results queued past the bounds stay
  // few. Any thread.
  bool HasRoomForFinal(int32_t running = 0);
  // The link says whether its connection is established: a result offered while it is not
  // waits on disk alone. Link thread.
  void SetConnected(bool connected);

  // Opens the disk part in dir (made private to the owner) and takes over what an earlier
  // worker left there, to be sent first (a large directory is listed on by TakeOverStep,
  // list_step names at a time). max_bytes: the disk part's bound. Before the link thread
  // starts. 0, or -1 (logged): the log then lives in memory only.
  int32_t OpenSpool(const std::string& dir, int64_t max_bytes = SpillQueue::kMaxBytes,
                    size_t list_step = SpillQueue::kListStep);
  // One step of the disk part's take-over; true while more is left. Once the listing is
  // through, the files found go ahead of what was queued meanwhile, which is numbered after
  // them. Link thread.
  bool TakeOverStep();
  // Learns the sizes of up to max_files files taken over, from the back of those unsized.
  // Link thread.
  void LearnSizes(size_t max_files);
  // Tries again to remove the files of packages that have gone out. Link thread.
  void RemoveAgain();
  // At an orderly end, once the link has settled what was acknowledged: writes the results and
  // progress that wait in memory only to disk, each in its place in the order, so that the next
  // worker sends them in order (logged). Nothing without the disk part.
  void Save();

  // Writes the first package not written yet, which stays in the log until it is acknowledged;
  // nothing while the library holds part of the one before. When memory holds none that is not
  // written, the disk part refills it first. 0 (also when nothing is to be written) or -1 (a
  // failed or short write: it stays to be written again; a frame too long for one message:
  // dropped and counted). write runs under mutex_. Link thread.
  int32_t SendOne(const FrameWriter& write);
  // The package on its way is with the system once the library holds none of it
  // (holds_unsent false). Link thread.
  void Handed(bool holds_unsent);
  // Handed, then marks where each frame the library passed on since the last look ends in the
  // stream (wire.written), and takes every package the job server's side has acknowledged
  // off the log (its file too), counted as finished. Where the system says nothing (all of
  // wire unknown), a frame the library holds none of counts as acknowledged. Link thread.
  void Settle(bool holds_unsent, const common::WireState& wire = {});
  // The connection ended, its stream standing at closed: what its acknowledged count covers
  // leaves the log; what was written and not acknowledged is to be sent again, whole and in
  // its place; the heartbeats queued for it go (counted in discard_). Link thread.
  void ConnectionEnded(const common::WireState& closed);

  // Whether nothing is left to send, a take-over's listing included. Any thread.
  bool Empty();
  // The figures, for the control replies. Any thread.
  int32_t GetTotal();
  int32_t GetFinish();
  int32_t GetDiscard();
  int32_t GetMaxLen();
  int32_t GetLeftCount();
  int32_t GetLeftLen();

 private:
  // Where an entry stands on the current connection; one the job server's side has
  // acknowledged leaves the log.
  enum class Sent : uint8_t {
    kNot,      // waits to be written
    kHanded,   // written to the library, which may still hold part of it
    kWritten,  // with the system, until the peer acknowledges the stream up to mark
  };
  static constexpr int64_t kNoMark = -2;
  // What an entry holds while it is in memory.
  struct Payload {
    common::TLVPackage pkg;
    DropTag tag;             // whose output it carries
    int64_t mark = kNoMark;  // Wire().written once the library held none of its frame
  };
  // One package of the log. Small: a take-over may list a million.
  struct Entry {
    uint64_t seq = 0;  // its place, and its file's name; 0 for a heartbeat, never on disk
    int32_t len = 0;   // payload bytes; kUnsized for a file taken over and not sized yet
    Sent sent = Sent::kNot;
    bool progress = false;   // may be shed for a result (never once on disk alone)
    bool heartbeat = false;  // belongs to the connection it was queued on
    bool on_disk = false;    // its file stays until it is acknowledged
    std::unique_ptr<Payload> payload;  // null: on disk alone
  };
  static constexpr int32_t kUnsized = -1;

  // Whether packages wait on disk, or a take-over still lists: a new one joins them, behind.
  // REQUIRES: mutex_ held.
  bool BehindDisk() const { return cold_ > 0 || spill_.TakingOver(); }
  // Entries whose payload is in memory. REQUIRES: mutex_ held.
  size_t MemoryCount() const { return log_.size() - cold_; }
  // Once a take-over's listing is through: the files found go ahead of what was queued
  // meanwhile, which is numbered after them. REQUIRES: mutex_ held.
  void TakeFound();
  // Once nothing waits on disk, what the disk refused is the head's. REQUIRES: mutex_ held.
  void Rejoin();
  // Writes the entries that the disk refused, behind what waits there, to it, oldest first, up
  // to one it has no room for or refuses; whether none is left. REQUIRES: mutex_ held.
  bool FlushBehind();
  // Writes entry's payload to its file and lets memory go: it waits on disk alone.
  // REQUIRES: mutex_ held; entry waits and is in memory.
  bool Cool(Entry& entry);
  // Adds an entry in memory to the log's figures (sign 1) or takes it out of them (-1).
  // REQUIRES: mutex_ held.
  void Count(const Entry& entry, int sign);
  // Removes the entries of [begin, end) that drop says to, keeping the order of the rest;
  // how many went. REQUIRES: mutex_ held.
  template <typename Drop>
  size_t RemoveIf(size_t begin, size_t end, Drop drop);
  // Drops queued progress messages, oldest first, until len more bytes and one more package
  // fit the bounds or none is left; each counts in discard_ and against its job. Progress of a
  // job whose final result is built stays. all_or_none: sheds nothing unless that makes room
  // enough. REQUIRES: mutex_ held.
  void ShedProgress(int64_t len, int64_t max_bytes, size_t max_count, bool all_or_none);
  // Loads the first entry that waits on disk alone into memory, the head's last; files that
  // hold no whole package are skipped. Whether the head has one to write now. REQUIRES:
  // mutex_ held.
  bool LoadNext();
  // Takes the first entry off the log, its file with it. REQUIRES: mutex_ held.
  void PopFront();
  // Every package dropped, whether queued or only offered, is counted here. REQUIRES: mutex_
  // held.
  void Dropped(const DropTag& tag);
  // Marks the packages written since the last look at the wire and takes off those the peer
  // has acknowledged. REQUIRES: mutex_ held.
  void Acknowledge(const common::WireState& wire);

  // Recursive, so that a library callback reached from a write under it may take it again.
  common::Mutex mutex_;
  // Guarded by mutex_: the log and its cursors (see the invariants above).
  std::deque<Entry> log_;
  size_t sent_ = 0;
  size_t head_ = 0;
  size_t cold_ = 0;
  size_t unsized_ = 0;
  SpillQueue spill_;  // the files; closed unless OpenSpool
  // Guarded by mutex_. 64 bits: final results may take the log past its bound.
  int64_t queued_bytes_ = 0;    // sum of the payload lengths in memory
  int64_t progress_bytes_ = 0;  // of them, those of progress messages
  size_t progress_count_ = 0;   // progress messages in memory
  int64_t cold_bytes_ = 0;      // payload lengths of the cold entries sized
  bool connected_ = false;      // as the link last said
  int32_t total_ = 0;    // packages offered to Enqueue
  int32_t finish_ = 0;   // packages the job server's side has acknowledged
  int32_t discard_ = 0;  // packages refused by Enqueue
  int32_t max_len_ = 0;  // largest payload offered to Enqueue
  DropLedger drops_;     // its own lock
};

}  // namespace server
