// Filling the message catalogue's printf-style texts with values that are already text.
//
// The catalogue's formats carry placeholders such as "%s", "%v", "%d", "%-36s" and "%-74s"
// whose widths count characters, not bytes (an "→" or "✅" is one character), so they cannot
// go through printf. Each placeholder takes the next value in order; a width pads it on the
// right ("-") or the left; a precision is ignored, since callers format numbers themselves.
// "%%" prints a percent sign. Missing values leave the placeholder as it stands.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vela {

std::string fillMessage(std::string_view format, std::initializer_list<std::string> values);

}  // namespace vela
