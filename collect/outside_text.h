// Values that collectors take from outside text (program output, files, local services)
// before they become fields of a payload line.
//
// A payload record is one line whose fields are joined by "|"; the central service splits on
// both. A line break inside a value would start a line of its own that can pass for another
// metric or a footer, and a "|" inside a value would add a field. Both become blanks, which
// keeps the value readable and the record's shape intact.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vela {

// The text with every line feed and carriage return replaced by a blank.
std::string flattenLineBreaks(std::string_view text);
// The text with line breaks and "|" replaced by blanks: one field of a record.
std::string flattenField(std::string_view text);

// The blank-separated words of outside text, each made a field of a record: a word holds no
// blank or line break already, and a "|" in it becomes a blank.
std::vector<std::string> outsideFields(std::string_view text);
// The longest prefix of at most `maxBytes` bytes that does not end inside a UTF-8 sequence.
std::string_view cutAtCharBoundary(std::string_view text, size_t maxBytes);

}  // namespace vela
