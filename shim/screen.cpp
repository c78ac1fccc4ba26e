#include "shim/screen.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shim/screen_input.h"
#include "shim/screen_model.h"

namespace zelvo {

namespace {

// The most output held back from the model: a line that never ends is
// modelled in pieces of about this size.
constexpr size_t kTailLimit = 128 * 1024;

constexpr uint64_t kNone = UINT64_MAX;

bool is_pen_reset(std::string_view sgr) { return sgr == "\x1b[m" || sgr == "\x1b[0m"; }

// The first byte from `from` on that is not printable ASCII, or `size`;
// eight bytes at a time while they all are.
size_t printable_end(const uint8_t* bytes, size_t from, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  while (from + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, bytes + from, 8);
    // A byte below 0x20, or above 0x7E, sets its top bit in one of these.
    const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
    const uint64_t above = ((word + kOnes) | word) & kHighs;
    if ((below | above) != 0) break;
    from += 8;
  }
  while (from < size && bytes[from] >= 0x20 && bytes[from] < 0x7F) ++from;
  return from;
}

}  // namespace

struct Screen::Impl {
  explicit Impl(uint16_t rows, uint16_t cols) : model(rows, cols) { size_line_feeds(); }

  ScreenModel model;
  // Where the model would stand had it been given every byte so far.
  InputParser parser;
  TextDecoders text;

  // Tail mode: plain output is held back. Otherwise every byte goes to the
  // model as it comes, until the model is back in a state where a tail can
  // start: ground state, no character half decoded, no run of text under
  // way.
  bool tail_mode = true;
  uint64_t seen = 0;  // stream offset of the next chunk

  // The tail from earlier chunks: stream bytes [tail_from, tail_from +
  // held.size()), with the ends of the chunks they came in. The model is
  // given them in those same writes: libvterm treats text split between
  // two writes differently from text in one write.
  std::string held;
  std::vector<size_t> held_ends;
  // Where the tail starts, and where a drop decided on but not yet carried
  // out ends (a CR).
  uint64_t tail_from = 0;
  uint64_t drop_to = 0;

  // The last 2 x rows line feeds of the tail, each with the last CR before
  // it and whether that CR may start what is kept.
  struct LineFeed {
    uint64_t at;
    uint64_t cr;
    bool cr_ok;
  };
  std::vector<LineFeed> line_feeds;
  size_t feeds_first = 0;
  size_t feeds_count = 0;
  uint64_t last_cr = kNone;
  bool last_cr_ok = false;
  // The last character of the tail that starts a cell, and whether a
  // combining character was joined to it since; whether the last thing in
  // the tail is a character (the bytes of one under way do not count).
  uint64_t last_glyph = kNone;
  bool last_glyph_joined = false;
  bool after_text = false;
  // An SGR sequence under way: 1 after its ESC, 2 after "ESC [".
  uint8_t sgr = 0;
  int sgr_separators = 0;
  // Whether the model, as it stands, lets line feeds scroll the whole
  // screen (unknown until asked; forgotten whenever the model is fed).
  enum class Verdict : uint8_t { Unknown, Yes, No };
  Verdict whole_screen = Verdict::Unknown;

  // The chunk being fed; chunk[pending..] has not gone to the model or to
  // `held` yet.
  const uint8_t* chunk = nullptr;
  uint64_t chunk_at = 0;
  size_t pending = 0;

  void size_line_feeds() { line_feeds.assign(2 * static_cast<size_t>(model.grid_rows()), {}); }

  void give(const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    model.feed({bytes, size});
    whole_screen = Verdict::Unknown;
  }

  InputParser::Step advance(uint8_t byte, TextDecoders::Decoded* decoded) {
    const InputParser::Step step = parser.step(byte);
    switch (step) {
      case InputParser::Step::Text:
        *decoded = text.text(byte);
        return step;
      case InputParser::Step::Control:
        text.control(byte);
        break;
      case InputParser::Step::C1:
        text.c1(parser.c1());
        break;
      case InputParser::Step::Escape:
        text.escape(parser.intermediates(), parser.first_intermediate(), parser.final());
        break;
      default:
        break;
    }
    text.not_text();
    return step;
  }

  bool may_start_tail() const {
    return parser.state() == InputParser::State::Ground && !text.in_run() && text.settled();
  }

  void start_tail(uint64_t at) {
    tail_mode = true;
    tail_from = drop_to = at;
    feeds_first = feeds_count = 0;
    last_cr = last_glyph = kNone;
    last_cr_ok = last_glyph_joined = after_text = false;
    sgr = 0;
    sgr_separators = 0;
    // What came before the tail may not have reached the model yet, and may
    // have set margins.
    whole_screen = Verdict::Unknown;
  }

  // The bytes of this chunk before the tail, which were never the tail's.
  void give_before_tail() {
    if (chunk == nullptr || tail_from <= chunk_at + pending) return;
    const size_t size = static_cast<size_t>(tail_from - (chunk_at + pending));
    give(chunk + pending, size);
    pending += size;
  }

  void give_held() {
    size_t from = 0;
    for (size_t end : held_ends) {
      give(reinterpret_cast<const uint8_t*>(held.data()) + from, end - from);
      from = end;
    }
    held.clear();
    held_ends.clear();
  }

  // Models the whole tail; what follows in this chunk goes to the model
  // with the tail's last piece, in one write.
  void end_tail() {
    if (!tail_mode) return;
    if (drop_to > tail_from) carry_out_drop();
    if (!held_ends.empty()) give_held();
    tail_mode = false;
  }

  void carry_out_drop();
  void on_line_feed(uint64_t at);
  bool scrolls_whole_screen();
  size_t scan_tail(size_t i, size_t size);
  void scan_byte(size_t i);
};

void Screen::Impl::carry_out_drop() {
  if (drop_to <= tail_from) return;
  give_before_tail();
  // The pen the dropped part leaves: its SGR sequences from the last reset
  // on. Every ESC in the tail begins one, and the dropped part ends at a CR,
  // after the last of them.
  std::string replay;
  std::string sgr_seen;
  bool in_sgr = false;
  auto scan = [&](const uint8_t* bytes, size_t size) {
    size_t i = 0;
    while (i < size) {
      if (!in_sgr) {
        const void* esc = std::memchr(bytes + i, 0x1B, size - i);
        if (esc == nullptr) return;
        i = static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes);
        in_sgr = true;
        sgr_seen.clear();
      }
      const void* end = std::memchr(bytes + i, 'm', size - i);
      const size_t stop = end == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(end) - bytes) + 1;
      sgr_seen.append(bytes + i, bytes + stop);
      i = stop;
      if (end != nullptr) {
        in_sgr = false;
        if (is_pen_reset(sgr_seen)) replay.clear();
        replay += sgr_seen;
      }
    }
  };
  const uint64_t held_end = tail_from + held.size();
  const auto* held_bytes = reinterpret_cast<const uint8_t*>(held.data());
  if (drop_to <= held_end) {
    const auto cut = static_cast<size_t>(drop_to - tail_from);
    scan(held_bytes, cut);
    held.erase(0, cut);
    std::vector<size_t> ends;
    for (size_t end : held_ends) {
      if (end > cut) ends.push_back(end - cut);
    }
    held_ends = std::move(ends);
  } else {
    scan(held_bytes, held.size());
    held.clear();
    held_ends.clear();
    const auto to = static_cast<size_t>(drop_to - chunk_at);
    scan(chunk + pending, to - pending);
    pending = to;
  }
  tail_from = drop_to;
  // A space and a CR leave the model's cursor in the first column with no
  // wrap pending, as the dropped part left it; the space lands on a row
  // that scrolls off.
  replay += " \r";
  model.feed({reinterpret_cast<const uint8_t*>(replay.data()), replay.size()});
}

bool Screen::Impl::scrolls_whole_screen() {
  if (whole_screen == Verdict::Unknown) {
    give_before_tail();
    // At least three columns: no character of one code point is then as
    // wide as the screen, which would leave a wrap pending in the first
    // column.
    const bool yes = model.grid_cols() >= 3 && model.scrolls_whole_screen();
    whole_screen = yes ? Verdict::Yes : Verdict::No;
  }
  return whole_screen == Verdict::Yes;
}

void Screen::Impl::on_line_feed(uint64_t at) {
  const size_t capacity = line_feeds.size();
  const LineFeed feed{at, last_cr, last_cr_ok};
  if (feeds_count < capacity) {
    line_feeds[(feeds_first + feeds_count++) % capacity] = feed;
    if (feeds_count < capacity) return;
  } else {
    line_feeds[feeds_first] = feed;
    feeds_first = (feeds_first + 1) % capacity;
  }
  // The oldest of the last 2 x rows line feeds: everything before the last
  // CR that precedes it may go. The model's pen, cursor column and pending
  // wrap after that CR must come out as the dropped part leaves them (the
  // CR's character before it is a single code point, at most two columns
  // wide), and a character must have been written after the first rows line
  // feeds, when the cursor row no longer depends on what was dropped: libvterm
  // joins a combining character to the last character it wrote, by position.
  const LineFeed& oldest = line_feeds[feeds_first];
  const LineFeed& settled = line_feeds[(feeds_first + capacity / 2 - 1) % capacity];
  if (oldest.cr == kNone || oldest.cr <= drop_to || !oldest.cr_ok) return;
  if (last_glyph == kNone || last_glyph <= settled.at) return;
  if (!scrolls_whole_screen()) return;
  drop_to = oldest.cr;
}

// Takes plain output into the tail until the chunk or the tail ends.
// Returns where to go on. The common pieces are taken whole here; the rest
// goes byte by byte through the parser.
size_t Screen::Impl::scan_tail(size_t i, size_t size) {
  while (i < size && tail_mode) {
    // An SGR sequence under way is finished byte by byte; otherwise the
    // tail holds nothing under way.
    if (sgr != 0 || parser.state() != InputParser::State::Ground) {
      scan_byte(i++);
      continue;
    }
    const uint8_t first = chunk[i];
    if (first >= 0x20 && first < 0x7F && text.plain_ascii()) {
      const size_t end = printable_end(chunk, i + 1, size);
      text.ascii(end - i);
      last_glyph = chunk_at + end - 1;
      last_glyph_joined = false;
      after_text = true;
      i = end;
      continue;
    }
    if (!text.settled()) {
      scan_byte(i++);
      continue;
    }
    if (first == 0x1B) {
      // A whole CSI sequence within the chunk: the parser ends it where it
      // began, in the ground state, and the character decoders only see
      // that a run of text ended. An SGR sequence stays in the tail; any
      // other ends it, and the tail starts again right after it. Anything
      // unusual inside (a control, a byte out of place) goes byte by byte.
      const WholeCsi csi = scan_csi(chunk, i, size);
      const size_t end = csi.end;
      if (end == 0) {
        scan_byte(i++);
        continue;
      }
      text.not_text();
      after_text = false;
      // An SGR the model takes whole stays in the tail.
      if (csi.final != 'm' || !csi.plain || csi.separators > InputParser::kMaxSeparators) {
        end_tail();
        start_tail(chunk_at + end);
      }
      i = end;
      continue;
    }
    // The controls a tail holds.
    if (first == '\r' || first == '\n' || first == '\t' || first == '\b') {
      text.not_text();
      after_text = false;
      if (first == '\r') {
        last_cr = chunk_at + i;
        last_cr_ok = last_glyph != kNone && !last_glyph_joined;
      } else if (first == '\n') {
        on_line_feed(chunk_at + i);
      }
      ++i;
      continue;
    }
    scan_byte(i++);
  }
  return i;
}

// Takes one byte into the tail, or ends the tail at it when it is not
// plain output.
void Screen::Impl::scan_byte(size_t i) {
  const uint8_t byte = chunk[i];
  const uint64_t at = chunk_at + i;
  TextDecoders::Decoded decoded;
  bool plain = false;
  switch (advance(byte, &decoded)) {
    case InputParser::Step::Text:
      plain = sgr == 0 && !decoded.irregular;
      for (uint8_t k = 0; k < decoded.count; ++k) {
        const uint32_t point = decoded.points[k];
        if (point >= 0x80 && model.is_combining(point)) {
          // Joined to the character before it, which must be in the tail
          // right before: libvterm joins by the cursor's position otherwise.
          if (!after_text) plain = false;
          last_glyph_joined = true;
        } else {
          last_glyph = at;
          last_glyph_joined = false;
        }
        after_text = true;
      }
      break;
    case InputParser::Step::Control:
      after_text = false;
      plain = sgr == 0 && text.settled() &&
              (byte == '\r' || byte == '\n' || byte == '\t' || byte == '\b');
      if (plain && byte == '\r') {
        last_cr = at;
        last_cr_ok = last_glyph != kNone && !last_glyph_joined;
      }
      if (plain && byte == '\n') on_line_feed(at);
      break;
    case InputParser::Step::Pending:
      after_text = false;
      if (byte == 0x1B) {
        plain = sgr == 0 && text.settled();
        sgr = 1;
        sgr_separators = 0;
      } else if (sgr == 1) {
        plain = byte == '[';
        sgr = 2;
      } else if (sgr == 2 && byte >= '0' && byte <= '9') {
        plain = true;
      } else if (sgr == 2 && (byte == ';' || byte == ':')) {
        plain = ++sgr_separators <= InputParser::kMaxSeparators;
      }
      break;
    case InputParser::Step::Csi:
      after_text = false;
      plain = sgr == 2 && byte == 'm';
      sgr = 0;
      break;
    default:
      break;
  }
  if (!plain) end_tail();
}

Screen::Screen(uint16_t rows, uint16_t cols) : impl_(std::make_unique<Impl>(rows, cols)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  Impl& s = *impl_;
  s.chunk = bytes.data();
  s.chunk_at = s.seen;
  s.pending = 0;
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    if (s.tail_mode) {
      i = s.scan_tail(i, size);
      continue;
    }
    if (s.may_start_tail()) {
      s.start_tail(s.chunk_at + i);
      continue;
    }
    TextDecoders::Decoded decoded;
    s.advance(bytes[i], &decoded);
    ++i;
  }
  s.text.end_write();

  if (s.tail_mode) {
    s.carry_out_drop();
    s.give_before_tail();
    if (s.pending < size) {
      s.held.append(bytes.begin() + static_cast<ptrdiff_t>(s.pending), bytes.end());
      s.held_ends.push_back(s.held.size());
    }
    if (s.held.size() > kTailLimit) s.end_tail();
  } else {
    s.give(bytes.data() + s.pending, size - s.pending);
  }
  s.seen += size;
  s.chunk = nullptr;
}

void Screen::set_size(uint16_t rows, uint16_t cols) {
  Impl& s = *impl_;
  s.end_tail();
  s.model.set_size(rows, cols);
  s.whole_screen = Impl::Verdict::Unknown;
  s.size_line_feeds();
}

uint16_t Screen::rows() const { return impl_->model.rows(); }
uint16_t Screen::cols() const { return impl_->model.cols(); }
// Only sequences that end the tail switch screens, so the flag is current.
bool Screen::alternate_screen() const { return impl_->model.alternate_screen(); }

Bytes Screen::state_formatted() {
  impl_->end_tail();
  return impl_->model.state_formatted();
}

uint64_t Screen::modelled_bytes() const { return impl_->model.bytes_fed(); }

std::pair<uint16_t, uint16_t> Screen::drawn_size() const {
  const ScreenModel& m = impl_->model;
  return {static_cast<uint16_t>(std::min<int>(m.rows(), m.grid_rows())),
          static_cast<uint16_t>(std::min<int>(m.cols(), m.grid_cols()))};
}

}  // namespace zelvo
