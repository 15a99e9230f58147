// The process and scheduler parsers: `ps` listings and pipelines, /proc/stat, /proc/sys/fs/
// file-nr, `uptime`, `numactl --hardware` and /proc/loadavg.
#include "collect/os/processes.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

// Runs the same text through the one-line parsers, then the two-part file descriptor parser, then
// the two kinds of top-process parser. Where a bar in the input is mere data, the result is
// compared with that of the twin. Where bars are the input's own separators, the rows are checked
// directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutsideInput in(data, size);

  in.checkLine(parseProcessStates, "process states");
  in.checkLine(parseContextSwitches, "context switches");
  in.checkLine(parseInterrupts, "interrupts");
  in.checkLine(parseLoadAverage, "load average");
  in.checkLine(parseNUMANodes, "numa nodes");
  in.checkLine(parseProcessCount, "process count");
  in.checkLine(parseSystemLoad, "system load");
  in.checkLine(parseFailedServices, "failed services");
  // The input is split first and each half loses its bars afterwards, so both calls see the same
  // two texts.
  auto fd = pieces(data, size, 2);
  checkSameShape(parseFileNr(fd[0], fd[1]), parseFileNr(withoutBars(fd[0]), withoutBars(fd[1])),
                 "file descriptors");

  // The top pipelines print "command|percentage": the last "|" separates, any other one is part
  // of the command.
  auto rows = parseTopProcessRows(in.text);
  // No twin comparison here, since removing the bars would take away the separator itself.
  for (const auto& row : rows) {
    if (row == "no_processes") continue;
    check(row.starts_with("top"), "top row is numbered", row);
    // A command with its own bar, as in "a|b|5.0", must not push the row past two bars.
    check(countOf(row, '|') == 1 || countOf(row, '|') == 2, "top row has two or three fields",
          row);
    checkOneLine(row, "top row is one line");
    if (in.utf8) check(validUtf8(row), "top row stays UTF-8", row);
  }

  for (const char* kind : {"CPU", "MEM"}) {
    auto listing = parseTopProcessListing(in.text, kind);
    check(listing.size() <= 10, "top listing has at most ten lines");
    checkSameShape(listing, parseTopProcessListing(in.twin, kind), "top listing");
    for (const auto& row : listing) {
      checkFields(row, 6, "top listing row has six fields");
      if (in.utf8) check(validUtf8(row), "top listing row stays UTF-8", row);
    }
  }
  return 0;
}
