// The records and messages of the session protocol, each declared field by
// field in wire order. The shim encodes ShimMsg and decodes ShimRequest and
// ShimInput; clients do the opposite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/wire.h"

namespace zelvo {

using Meta = std::map<std::string, std::string>;

// Terminal size; columns come first wherever a Size stands.
struct Size {
  // Encoded as a LEB128 varint, so 80 takes one byte (0x50) and 200 takes two (0xC8 0x01); the
  // decoder refuses anything needing more than 3 bytes or over 16 bits.
  uint16_t cols = 0;
  uint16_t rows = 0;
  // The declared order is the wire order, and nothing on the wire names the fields, so swapping
  // cols and rows silently swaps them for the peer.
  WIRE_FIELDS(cols, rows)
  bool operator==(const Size&) const = default;
};

struct SessionState {
  struct Running {
    // No fields, so this alternative goes out as its variant index alone.
    WIRE_FIELDS()
    bool operator==(const Running&) const = default;
  };
  struct Exited {
    // An option tag byte, then a zigzag varint: code -1 encodes as 01 01 and code 2 as 01 04;
    // absent is the single byte 00.
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
    uint64_t exited_ms = 0;
    WIRE_FIELDS(code, signal, exited_ms)
    bool operator==(const Exited&) const = default;
  };
  // The index of each alternative is its position in this list (Running 0, Exited 1), so
  // reordering or inserting alternatives changes the encoding.
  WIRE_ENUM(SessionState, Running, Exited)
};

struct ClientDesc {
  // Must be UTF-8: one invalid string anywhere fails the whole message's encoding with "Serde
  // Serialization Error".
  std::string name;
  std::string kind;
  bool read_only = false;
  WIRE_FIELDS(name, kind, read_only)
  bool operator==(const ClientDesc&) const = default;
};

// The published record of one session.
struct SessionInfo {
  std::string id;
  std::optional<std::string> name;
  std::string title;
  std::optional<std::string> cwd;
  std::vector<std::string> command;
  uint32_t pid = 0;
  std::optional<std::string> foreground;
  SessionState state;
  uint64_t created_ms = 0;
  uint64_t last_output_ms = 0;
  uint64_t last_input_ms = 0;
  Size size;
  std::vector<ClientDesc> clients;
  // A count, then each key and value in bytewise key order; on decoding, a repeated key keeps its
  // last value.
  Meta meta;
  uint64_t start = 0;  // stream offset of the oldest byte held in memory
  uint64_t end = 0;    // stream offset just past the newest byte
  bool alt_screen = false;
  // Later fields' byte positions depend on this list, which `field_offset` walks in the same
  // order.
  WIRE_FIELDS(id, name, title, cwd, command, pid, foreground, state, created_ms, last_output_ms,
              last_input_ms, size, clients, meta, start, end, alt_screen)
  bool operator==(const SessionInfo&) const = default;
};

// How to start the session's command; arrives hex-encoded as `--opts`.
struct CreateOpts {
  std::vector<std::string> command;  // empty: the user's default shell
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  // Options that omit nothing still carry a size, so 80x24 holds only for a value built here and
  // not filled in.
  Size size{80, 24};
  std::optional<std::string> name;
  Meta meta;
  WIRE_FIELDS(command, cwd, env, size, name, meta)
  bool operator==(const CreateOpts&) const = default;
};

struct MetaUpdate {
  // absent: leave the name; present-absent or present-empty: clear it.
  std::optional<std::optional<std::string>> name;
  Meta meta;  // an empty value removes the key
  WIRE_FIELDS(name, meta)
  bool operator==(const MetaUpdate&) const = default;
};

struct SpillConfig {
  // Written as the path's native text, so a path that is not UTF-8 cannot be encoded.
  std::filesystem::path dir;
  uint64_t limit = 0;
  WIRE_FIELDS(dir, limit)
  bool operator==(const SpillConfig&) const = default;
};

struct AttachMode {
  struct Scrollback {
    WIRE_FIELDS()
    bool operator==(const Scrollback&) const = default;
  };
  struct From {
    uint64_t offset = 0;
    WIRE_FIELDS(offset)
    bool operator==(const From&) const = default;
  };
  struct Live {
    WIRE_FIELDS()
    bool operator==(const Live&) const = default;
  };
  struct Raw {
    WIRE_FIELDS()
    bool operator==(const Raw&) const = default;
  };
  // Indices on the wire: Scrollback 0, From 1, Live 2, Raw 3.
  WIRE_ENUM(AttachMode, Scrollback, From, Live, Raw)
};

struct ShimRequest {
  struct Info {
    WIRE_FIELDS()
    bool operator==(const Info&) const = default;
  };
  struct Subscribe {
    WIRE_FIELDS()
    bool operator==(const Subscribe&) const = default;
  };
  struct Attach {
    ClientDesc desc;
    AttachMode mode;
    std::optional<Size> size;
    WIRE_FIELDS(desc, mode, size)
    bool operator==(const Attach&) const = default;
  };
  struct Kill {
    int32_t signal = 0;
    WIRE_FIELDS(signal)
    bool operator==(const Kill&) const = default;
  };
  struct Remove {
    WIRE_FIELDS()
    bool operator==(const Remove&) const = default;
  };
  struct SetMeta {
    MetaUpdate update;
    WIRE_FIELDS(update)
    bool operator==(const SetMeta&) const = default;
  };
  struct Trim {
    uint64_t keep = 0;
    WIRE_FIELDS(keep)
    bool operator==(const Trim&) const = default;
  };
  struct Version {
    WIRE_FIELDS()
    bool operator==(const Version&) const = default;
  };
  struct Handoff {
    std::string exe;
    WIRE_FIELDS(exe)
    bool operator==(const Handoff&) const = default;
  };
  struct SetSpill {
    std::optional<SpillConfig> config;
    WIRE_FIELDS(config)
    bool operator==(const SetSpill&) const = default;
  };
  // Info is index 0 and SetSpill index 9; an index past the list fails decoding with "Serde
  // Deserialization Error".
  WIRE_ENUM(ShimRequest, Info, Subscribe, Attach, Kill, Remove, SetMeta, Trim, Version, Handoff,
            SetSpill)
};

struct ShimInput {
  struct Data {
    // A byte count, then the raw bytes, with no UTF-8 check.
    Bytes data;
    WIRE_FIELDS(data)
    bool operator==(const Data&) const = default;
  };
  struct Resize {
    Size size;
    WIRE_FIELDS(size)
    bool operator==(const Resize&) const = default;
  };
  struct Detach {
    WIRE_FIELDS()
    bool operator==(const Detach&) const = default;
  };
  WIRE_ENUM(ShimInput, Data, Resize, Detach)
};

struct ShimMsg {
  struct Ok {
    WIRE_FIELDS()
    bool operator==(const Ok&) const = default;
  };
  struct Error {
    std::string message;
    WIRE_FIELDS(message)
    bool operator==(const Error&) const = default;
  };
  struct Info {
    SessionInfo info;
    WIRE_FIELDS(info)
    bool operator==(const Info&) const = default;
  };
  struct Update {
    SessionInfo info;
    WIRE_FIELDS(info)
    bool operator==(const Update&) const = default;
  };
  struct Attached {
    SessionInfo info;
    uint64_t from = 0;
    uint64_t live_from = 0;
    WIRE_FIELDS(info, from, live_from)
    bool operator==(const Attached&) const = default;
  };
  struct Output {
    uint64_t offset = 0;
    // `Batch::add_output` writes this record's encoding itself (index, offset varint, data length
    // and bytes, replay byte) around the caller's data, so a change to these fields or their order
    // must be matched there.
    Bytes data;
    // One byte, 0 or 1; any other byte fails decoding.
    bool replay = false;
    WIRE_FIELDS(offset, data, replay)
    bool operator==(const Output&) const = default;
  };
  struct Exited {
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
    WIRE_FIELDS(code, signal)
    bool operator==(const Exited&) const = default;
  };
  struct Lagged {
    uint64_t offset = 0;
    WIRE_FIELDS(offset)
    bool operator==(const Lagged&) const = default;
  };
  struct Version {
    std::string build;
    uint32_t handoff_format = 0;
    uint32_t generation = 0;
    WIRE_FIELDS(build, handoff_format, generation)
    bool operator==(const Version&) const = default;
  };
  // Output sits at index 5 here; frame.cpp derives that index from this list, so moving it needs
  // no other change for the index alone.
  WIRE_ENUM(ShimMsg, Ok, Error, Info, Update, Attached, Output, Exited, Lagged, Version)
};

}  // namespace zelvo
