// Sealing a real payload of every band against the zstd command-line tool on the same bytes, at
// the same level and window (the sealing path adds encryption and base64 on top of compression).
//
// The payload comes from one `-freq all -local-only` run of the built agent on this host, unless
// VELA_BENCH_PAYLOAD names a saved payload file. Compare, in one run:
//   BM_SealAllBand         time of CompressAndEncrypt; sealed_B is the base64 text
//   BM_ZstdCliAllBand      one `zstd -11 --zstd=wlog=23` process per iteration (process start
//                          included); frame_B is its output, tool_compress_us the compression time
//                          the tool measures itself with its -b mode, without process start
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "central/seal.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory that removes itself.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vela_bench_seal.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// The text from the header line (the first line that begins with "#") to the end of the output.
std::string payloadOf(const std::string& output) {
  if (output.starts_with("#")) return output;
  std::size_t header = output.find("\n#");
  return header == std::string::npos ? "" : output.substr(header + 1);
}

struct Payload {
  std::string text;
  std::string error;
};

const Payload& allBandPayload() {
  static const Payload payload = [] {
    Payload p;
    if (const char* saved = std::getenv("VELA_BENCH_PAYLOAD")) {
      auto text = vela::readWholeFile(saved);
      if (!text) p.error = text.error().message();
      else p.text = *text;
      return p;
    }
    Scratch dir;
    std::error_code ec;
    fs::copy_file(PG_VELA_BINARY, dir.path / "pg_vela", ec);
    if (dir.path.empty() || ec) {
      p.error = "cannot copy the agent into a scratch directory";
      return p;
    }
    vela::SystemProcessRunner runner;
    vela::ProcessOptions options;
    options.timeout = std::chrono::minutes(5);  // a whole band, far past one program's limit
    auto run = runner.run({(dir.path / "pg_vela").string(), "-freq", "all", "-local-only"},
                          options);
    if (!run || !run->ok()) {
      p.error = "the agent's -freq all -local-only run failed";
      return p;
    }
    p.text = payloadOf(run->out);
    if (p.text.empty()) p.error = "no payload in the agent's output";
    return p;
  }();
  return payload;
}

// The payload written to a file, for the command-line tool.
struct PayloadFile {
  Scratch dir;
  std::string path;
  explicit PayloadFile(const std::string& text) : path((dir.path / "payload_all.txt").string()) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

void BM_SealAllBand(benchmark::State& state) {
  const Payload& payload = allBandPayload();
  if (!payload.error.empty()) {
    state.SkipWithError(payload.error.c_str());
    return;
  }
  std::size_t sealedBytes = 0;
  for (auto _ : state) {
    auto sealed = vela::CompressAndEncrypt(payload.text);
    if (!sealed) {
      state.SkipWithError(sealed.error().message().c_str());
      return;
    }
    sealedBytes = sealed->size();
    benchmark::DoNotOptimize(sealed->data());
  }
  state.counters["plain_B"] = static_cast<double>(payload.text.size());
  state.counters["sealed_B"] = static_cast<double>(sealedBytes);
}
BENCHMARK(BM_SealAllBand)->Unit(benchmark::kMicrosecond);

// The compression time the tool reports for itself: "-11  2916 (2.142)  4.49 MB/s ..." gives
// the bytes per second of compression; 1 MB is 1,000,000 bytes there.
double toolCompressMicros(const std::string& file, std::size_t plainBytes) {
  vela::SystemProcessRunner runner;
  auto out = vela::runChecked(runner, {"zstd", "-q", "-b11", "-i2", "--zstd=wlog=23", file});
  if (!out) return -1;
  std::size_t unit = out->find(" MB/s");
  if (unit == std::string::npos) return -1;
  std::size_t start = out->find_last_of(' ', unit - 1);
  double mbPerSecond = std::strtod(out->c_str() + start + 1, nullptr);
  if (mbPerSecond <= 0) return -1;
  return static_cast<double>(plainBytes) / (mbPerSecond * 1e6) * 1e6;
}

void BM_ZstdCliAllBand(benchmark::State& state) {
  const Payload& payload = allBandPayload();
  if (!payload.error.empty()) {
    state.SkipWithError(payload.error.c_str());
    return;
  }
  PayloadFile file(payload.text);
  vela::SystemProcessRunner runner;
  std::size_t frameBytes = 0;
  for (auto _ : state) {
    auto frame = vela::runChecked(runner, {"zstd", "-11", "--zstd=wlog=23", "-c", "-q", file.path});
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      return;
    }
    frameBytes = frame->size();
  }
  state.counters["plain_B"] = static_cast<double>(payload.text.size());
  state.counters["frame_B"] = static_cast<double>(frameBytes);
  state.counters["tool_compress_us"] = toolCompressMicros(file.path, payload.text.size());
}
BENCHMARK(BM_ZstdCliAllBand)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
