// Clock readings as text: the one place that turns a time into strftime output, in the host's
// local time zone or in UTC.
//
// Nothing here fails: a format longer than the buffer gives an empty text, which no caller's
// format comes near.
#pragma once

#include <ctime>
#include <string>

namespace vela {

// `when` formatted with strftime's `format`, local time unless `utc`.
std::string formatTime(std::time_t when, const char* format, bool utc = false);

}  // namespace vela
