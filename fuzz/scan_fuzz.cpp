// The output scanner, fed the same output whole and cut into chunks.
//
// Input: an 8-byte header, then the output's text. The header gives the
// stream offset of the first byte, a stretch of the text repeated many times
// (so one input can make sequences far longer than the fuzzer's inputs:
// endless OSC strings, long hook payloads) and the seed of the chunk
// lengths.
//
// Properties: the events of all chunks, merged, are the events of the whole;
// boundaries never decrease and never lie beyond the bytes fed so far; a hook
// begins at or after the first byte and ends within the chunk that completed
// it; a hook name fits in the capture of 160 payload bytes; and the
// tokenizer's OSC data, and all it holds on the heap, stay within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/heap_peak.h"
#include "shim/scan.h"
#include "shim/scan_tokenizer.h"

namespace {

using namespace zelvo;
using namespace zelvo::scan;

constexpr size_t kHeader = 8;
// Twice the OSC limit: enough to cross it, short enough for many runs.
constexpr size_t kMaxOutput = 2 * Tokenizer::kOscLimit;
// A name follows `"hook":"` within the 80 bytes a full capture decodes to.
constexpr size_t kMaxHookName = Scanner::kCaptureLimit / 2 - 8;

struct Input {
  uint64_t base = 0;
  uint32_t seed = 0;
  std::vector<uint8_t> output;
};

Input parse(std::span<const uint8_t> data) {
  Input in;
  in.base = (uint64_t{data[0]} << 8 | data[1]) * 65537;
  size_t repeat = size_t{data[2]} * 8;
  in.seed = uint32_t{data[6]} << 8 | data[7];
  std::span<const uint8_t> text = data.subspan(kHeader);
  size_t from = text.empty() ? 0 : (size_t{data[3]} << 8 | data[4]) % text.size();
  size_t len = std::min<size_t>(data[5], text.size() - from);
  in.output.assign(text.begin(), text.begin() + static_cast<ptrdiff_t>(from + len));
  for (size_t i = 0; i < repeat && len > 0 && in.output.size() + len <= kMaxOutput; ++i) {
    in.output.insert(in.output.end(), text.begin() + static_cast<ptrdiff_t>(from),
                     text.begin() + static_cast<ptrdiff_t>(from + len));
  }
  in.output.insert(in.output.end(), text.begin() + static_cast<ptrdiff_t>(from + len), text.end());
  return in;
}

// Chunk lengths: mostly short, so sequences are cut everywhere, sometimes
// long; a short output is sometimes fed one byte at a time.
std::vector<size_t> chunk_lengths(uint32_t seed, size_t total) {
  std::minstd_rand random(seed + 1);
  std::vector<size_t> lengths;
  const bool bytewise = seed % 8 == 0 && total <= 4096;
  for (size_t fed = 0; fed < total;) {
    size_t n = bytewise ? 1 : random() % 4 == 0 ? random() % 4096 : random() % 24;
    n = std::min(n, total - fed);  // an empty chunk now and then is fed too
    lengths.push_back(n);
    fed += n;
  }
  return lengths;
}

void merge_into(ScanEvents& into, ScanEvents later) {
  into.boundaries.insert(into.boundaries.end(), later.boundaries.begin(), later.boundaries.end());
  into.hooks.insert(into.hooks.end(), later.hooks.begin(), later.hooks.end());
  if (later.title) into.title = std::move(later.title);
  if (later.cwd) into.cwd = std::move(later.cwd);
  if (later.alt_screen) into.alt_screen = later.alt_screen;
}

// The checks on one call's events; `fed_from` and `fed_to` bound the chunk.
void check_events(const ScanEvents& events, uint64_t base, uint64_t fed_from, uint64_t fed_to,
                  uint64_t& last_boundary) {
  for (uint64_t b : events.boundaries) {
    FUZZ_CHECK(b >= base && b <= fed_to);
    FUZZ_CHECK(b >= last_boundary);
    last_boundary = b;
  }
  for (const ShellHook& hook : events.hooks) {
    FUZZ_CHECK(hook.start >= base && hook.start < hook.end);
    FUZZ_CHECK(hook.end > fed_from && hook.end <= fed_to);
    FUZZ_CHECK(!hook.name.empty() && hook.name.size() <= kMaxHookName);
  }
}

// Feeds the tokenizer alone as the scanner does and checks its OSC data
// after every OSC; returns how far the heap grew.
size_t tokenizer_growth(std::span<const uint8_t> output) {
  fuzz::HeapPeak peak;
  Tokenizer tokenizer;
  size_t i = 0;
  while (i < output.size()) {
    i += tokenizer.skip_quiet(output.subspan(i));
    if (i == output.size()) break;
    if (tokenizer.advance(output[i++]) != Action::OscDispatch) continue;
    FUZZ_CHECK(tokenizer.osc_param_count() >= 1);
    FUZZ_CHECK(tokenizer.osc_param_count() <= Tokenizer::kMaxOscParams);
    size_t held = 0;
    for (size_t p = 0; p < tokenizer.osc_param_count(); ++p) held += tokenizer.osc_param(p).size();
    FUZZ_CHECK(held <= Tokenizer::kOscLimit);
  }
  return peak.growth();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  Input in = parse(std::span(data, size));
  std::span<const uint8_t> output(in.output);

  uint64_t last_boundary = 0;
  Scanner whole_scanner;
  ScanEvents whole = whole_scanner.feed(in.base, output);
  check_events(whole, in.base, in.base, in.base + output.size(), last_boundary);

  Scanner chunk_scanner;
  ScanEvents merged;
  last_boundary = 0;
  uint64_t at = in.base;
  for (size_t len : chunk_lengths(in.seed, output.size())) {
    ScanEvents events = chunk_scanner.feed(at, output.subspan(at - in.base, len));
    check_events(events, in.base, at, at + len, last_boundary);
    merge_into(merged, std::move(events));
    at += len;
  }
  FUZZ_CHECK(merged == whole);

  // The OSC data's vector, while it doubles up to the limit, holds at most
  // the old and the new storage at once.
  FUZZ_CHECK(tokenizer_growth(output) <= 2 * Tokenizer::kOscLimit);
  return 0;
}
