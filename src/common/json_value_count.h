// How many values a JSON text would become, counted without building any: the reader makes
// some hundred bytes of memory of each value, so that "[0,0,...]" or "[[],[],...]" grow
// about fifty times as they parse. JsonValue::Parse counts first and refuses a text beyond
// its bound.
#pragma once

#include <cstddef>

namespace common {

// At least the number of values (every object, array, member name, string, number, true,
// false and null) that the JSON reader builds of [begin, end), comments skipped as the reader
// skips them; never fewer, whatever the text: of one that fails where a value should stand,
// the empty value the reader makes there counts too. Stops counting once the count passes
// stop_after and returns stop_after + 1. Any thread.
size_t CountJsonValues(const char* begin, const char* end, size_t stop_after);

}  // namespace common
