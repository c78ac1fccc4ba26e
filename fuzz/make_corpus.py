#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the tests' vectors.

Run it again after changing a seed; the files it writes are checked in, so
the fuzz runs never need it.
"""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

ESC, BEL, ST, CAN = b"\x1b", b"\x07", b"\x1b\\", b"\x18"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def seq(items):
    return varint(len(items)) + b"".join(items)


def frame(body):
    return len(body).to_bytes(4, "big") + body


# ---- messages (wire_test) ---------------------------------------------------

SAMPLE_INFO = bytes.fromhex(
    "027331 01016E 0174 00 01027368 AC02 01027669 0100011207 010203 5018"
    "010161016201 01016B0176 048001 01")
ATTACH_FROM = bytes.fromhex("02016101620001AC02015018")
REQUESTS = {
    "info": b"\x00", "subscribe": b"\x01", "attach-from-300": ATTACH_FROM,
    "attach-raw-no-size": bytes.fromhex("020000010300"), "kill-15": b"\x03\x1e",
    "remove": b"\x04", "set-meta": bytes.fromhex("050001016B00"), "trim-300": b"\x06\xac\x02",
    "version": b"\x07", "handoff": b"\x08\x02/x", "set-spill-off": b"\x09\x00",
    "set-spill-on": bytes.fromhex("0901022F73808040"), "index-10": b"\x0a",
}
INPUTS = {"data": bytes.fromhex("00020102"), "resize": bytes.fromhex("015018"), "detach": b"\x02"}
MESSAGES = {
    "ok": b"\x00", "error": b"\x01\x02no", "info": b"\x02" + SAMPLE_INFO,
    "update": b"\x03" + SAMPLE_INFO, "attached": b"\x04" + SAMPLE_INFO + b"\x05\xac\x02",
    "output": bytes.fromhex("050002686900"), "exited": bytes.fromhex("0601000112"),
    "lagged": b"\x07\xac\x02", "version": b"\x08" + text("0123456789abcdef") + b"\x02\x03",
}
CREATE_OPTS = {
    "defaults": bytes.fromhex("00000050180000"),
    "full": bytes.fromhex("010273680101 2F 01 01410131 0000 01016E 0101 6B0176".replace(" ", "")),
}


def message_seeds():
    seeds = {}
    for name, body in REQUESTS.items():
        seeds["request-" + name] = b"\x00" + body
    for name, body in INPUTS.items():
        seeds["input-" + name] = b"\x01" + body
    for name, body in MESSAGES.items():
        seeds["msg-" + name] = b"\x02" + body
    for name, body in CREATE_OPTS.items():
        seeds["opts-" + name] = b"\x03" + body
    seeds["info"] = b"\x04" + SAMPLE_INFO
    seeds["info-running-with-map"] = b"\x04" + SAMPLE_INFO.replace(
        bytes.fromhex("0100011207"), b"\x00")
    seeds["meta-clear-name"] = b"\x05\x01\x00\x00"
    seeds["meta-repeated-key"] = b"\x05\x00" + seq([text("k"), text("1"), text("k"), text("2")])
    seeds["spill-config"] = b"\x06" + bytes.fromhex("022F73808040")
    seeds["attach-mode-from"] = b"\x07\x01\xac\x02"
    seeds["long-varints"] = b"\x00\x06" + b"\xff" * 9 + b"\x01"
    return seeds


def frame_seeds():
    server = {
        "info": frame(b"\x00"),
        "attach-then-input": frame(ATTACH_FROM) + frame(INPUTS["data"]) + frame(INPUTS["resize"])
        + frame(INPUTS["detach"]),
        "input-bad-then-good": frame(ATTACH_FROM) + frame(b"\x07") + frame(INPUTS["detach"]),
        "partial-length": frame(b"\x07") + b"\x00\x00",
        "zero-length": frame(b""),
        "too-large": b"\x01\x00\x00\x01" + b"\x00" * 8,
        "largest-length": b"\x01\x00\x00\x00\x00",
        "body-cut-short": b"\x00\x00\x00\x05\x02\x01",
        "trailing-bytes-in-body": frame(b"\x07\x07\x07"),
    }
    client = {
        "ok-output-lagged": frame(MESSAGES["ok"]) + frame(MESSAGES["output"])
        + frame(MESSAGES["lagged"]),
        "attached-replay": frame(MESSAGES["attached"]) + frame(bytes.fromhex("050002686901")),
        "version": frame(MESSAGES["version"]),
    }
    seeds = {"server-" + k: b"\x00" + v for k, v in server.items()}
    seeds.update({"client-" + k: b"\x01" + v for k, v in client.items()})
    return seeds


# ---- hand-over state (handoff_state_test) -----------------------------------

def ring_state(start, data, boundaries, times):
    return (varint(start) + text(data) + seq([varint(b) for b in boundaries])
            + seq([varint(o) + varint(ms) for o, ms in times]))


def hook(name, offset, raw):
    return text(name) + varint(offset) + text(raw)


def screen_state(rows, cols, alt, contents):
    return varint(rows) + varint(cols) + bytes([alt]) + text(contents)


def state_v1(fmt, ring, screen, hooks=(), pending=None, headers=()):
    out = varint(fmt) + SAMPLE_INFO + ring + seq(list(hooks))
    out += b"\x00" if pending is None else b"\x01" + varint(pending[0]) + text(pending[1])
    out += seq([varint(s) + varint(e) + varint(at) + text(b) for s, e, at, b in headers])
    return out + screen + varint(17)


def spill_handoff():
    return (text("/run/spill/s1") + bytes(range(0, 32 * 7, 7)) + varint(8 << 20)
            + seq([varint(0) + varint(1 << 20)]) + seq([varint(2 << 20) + text("queued")])
            + varint((2 << 20) + 6) + text("pend"))


def handoff_seeds():
    hook_dcs = ESC + b"P$d" + b'{"hook":"InitShell"}'.hex().encode() + ST
    ring = ring_state(1000, b"0123456789\nprompt$ ls\n", [1001, 1004], [(1002, 1700000000000)])
    screen = screen_state(43, 132, 1, ESC + b"[H" + ESC + b"[2Jhi" + ESC + b"[1;31mred")
    hooks = [hook("InitShell", 1001, hook_dcs), hook("Other", 1003, b"b")]
    headers = [(10, 20, 30, b"pe")]
    full = state_v1(2, ring, screen, hooks, (1008, b"prompt"), headers)
    seeds = {
        "format-2-full-with-spill": full + b"\x01" + spill_handoff(),
        "format-2-no-spill": full + b"\x00",
        "format-1": state_v1(1, ring, screen, hooks, None, headers),
        "ring-rescan-open-osc": state_v1(
            2, ring_state(0, b"text" + ESC + b"]0;half a title", [], []),
            screen_state(24, 80, 0, b"hello"), ) + b"\x00",
        "ring-unordered-marks": state_v1(
            2, ring_state(50, b"abc\ndef\n", [58, 51, 49, 52], [(55, 1), (53, 2)]),
            screen_state(2, 2, 0, b"")) + b"\x00",
        "screen-zero-size": state_v1(2, ring_state(0, b"", [0], []),
                                     screen_state(0, 0, 1, b"x")) + b"\x00",
        "empty": b"",
        "format-only": b"\x02",
        "format-3": b"\x03",
        "format-128": b"\x80\x01",
        "format-varint-too-long": b"\xff\xff\xff\xff\x10",
    }
    return seeds


# ---- scanner (scan_test) ----------------------------------------------------

def scan_input(output, base=0, seed=1, middle=(0, 0), repeat=0):
    start, length = middle
    header = bytes([base >> 8 & 0xFF, base & 0xFF, repeat, start >> 8, start & 0xFF, length,
                    seed >> 8, seed & 0xFF])
    return header + output


def hook_dcs(json, end=ST):
    return ESC + b"P$d" + json.hex().encode() + end


def scan_seeds():
    title = ESC + b"]2;ab" + b"c" + BEL
    seeds = {
        "plain": scan_input(b"plain text\r\nwith lines\tand tabs"),
        "title-split": scan_input(title, seed=7),
        "title-bytewise": scan_input(title, seed=8),
        "empty-title": scan_input(ESC + b"]0;" + BEL + ESC + b"]0" + BEL),
        "title-20-pieces": scan_input(ESC + b"]0;" + b";".join(b"p%d" % i for i in range(20)) + BEL),
        "cwd": scan_input(ESC + b"]7;file:///home/u" + BEL + ESC + b"]7;file://host/a%20b" + ST
                          + ESC + b"]7;file:///%FF" + BEL),
        "prompt-start": scan_input(b"out" + ESC + b"]133;A" + BEL + b"$ " + ESC + b"]133;A" + ST,
                                   base=300),
        "alt-screen": scan_input(ESC + b"[?1049h" + b"full" + ESC + b"[?1;1049l" + ESC + b"[?47h"),
        "hook": scan_input(b"x" * 5 + hook_dcs(b'{"hook":"Precmd"}') + hook_dcs(b'{"hook": "A1"}', CAN)),
        "hook-c1-st": scan_input(hook_dcs(b'{"hook":"InitShell","x":1}', b"\x9c")),
        "hook-long-capture": scan_input(hook_dcs(b'{"pad":"' + b"p" * 70 + b'","hook":"Late"}')),
        "c1-in-osc": scan_input(ESC + b"]133;A;\xe2\x9d\x9d" + BEL + b"\x9b\x90\x9d"),
        "long-osc": scan_input(ESC + b"]0;" + b"0123456789abcdef" * 4 + BEL,
                               middle=(3, 64), repeat=255),
        "long-hook-payload": scan_input(ESC + b"P$d" + b"22686f6f6b223a22" + b"41" * 8 + ST,
                                        middle=(20, 2), repeat=200),
        "csi-many-params": scan_input(ESC + b"[?" + b"1;" * 40 + b"1049l" + ESC + b"[1:2:3;47h"),
        "skipped-strings": scan_input(ESC + b"X" + hook_dcs(b'{"hook":"No"}') + ESC + b"_apc" + ST),
    }
    return seeds


# ---- screen (screen_test) ---------------------------------------------------

def screen_ops(rows, cols, *ops):
    out = bytearray([rows, cols])
    for op in ops:
        if isinstance(op, tuple):  # resize
            out += bytes([2, op[0], op[1]])
        elif op == "check":
            out.append(3)
        else:
            for i in range(0, len(op), 255):
                chunk = op[i:i + 255]
                out += bytes([0, len(chunk)]) + chunk
    return bytes(out)


def screen_seeds():
    return {
        "text-and-colours": screen_ops(
            24, 80, b"hello\r\n" + ESC + b"[1;31mred" + ESC + b"[0m " + ESC + b"[38;5;200mx"
            + ESC + b"[48;2;1;2;3my" + ESC + b"[4:3mz" + ESC + b"[7mr", "check"),
        "wide-and-combining": screen_ops(
            5, 10, "日本語 e\u0301 \U0001F600".encode() + ESC + b"[1;10H" + "字".encode(), "check",
            (5, 9), "check"),
        "alternate-screen": screen_ops(
            10, 20, b"main" + ESC + b"[?1049h" + ESC + b"[2J" + b"full screen", "check",
            (12, 30), ESC + b"[?1049l"),
        "modes": screen_ops(
            8, 40, ESC + b"[?1h" + ESC + b"=" + ESC + b"[?2004h" + ESC + b"[?1004h"
            + ESC + b"[?1002h" + ESC + b"[?1006h" + ESC + b"[?25l" + ESC + b"[?5h", "check"),
        "erase-with-pen": screen_ops(
            6, 12, ESC + b"[44m" + ESC + b"[2J" + ESC + b"[3;3H" + ESC + b"[0mab"
            + ESC + b"[41m" + ESC + b"[5X", "check"),
        "scroll-region": screen_ops(
            6, 10, ESC + b"[2;4r" + ESC + b"[?6h" + b"a\nb\nc\nd\ne" + ESC + b"[4h" + b"ins",
            "check"),
        "shrink-below-cursor": screen_ops(
            10, 10, b"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9", (3, 4), b"x", "check", (0, 0),
            b"y", "check", (1, 1)),
        "last-column-wrap": screen_ops(3, 5, b"abcde" + b"f" * 12, "check"),
    }


# ---- command line (config_test) ---------------------------------------------

def config_seeds():
    def args(*a):
        return b"\x00".join(x.encode() if isinstance(x, str) else x for x in a)
    r = ("--runtime-dir", "/r")
    return {
        "minimal": args("--id", "a", *r),
        "opts-defaults": args("--id", "s1", *r, "--opts", "00000050180000"),
        "opts-full": args("--id", "s1", *r, "--opts", CREATE_OPTS["full"].hex()),
        "opts-not-hex": args("--id", "a", *r, "--opts", "0g"),
        "opts-invalid-utf8": args("--id", "a", *r, "--opts", "0101ff"),
        "spill": args("--id", "a", *r, "--spill-limit", "0", "--spill-dir", "/s/p"),
        "adopt": args("--pid", "42", "--id", "a", "--pty-fd", "-7", "--listen-fd", "4",
                      "--adopt-state", "5", "--generation", "+0007", *r),
        "numbers": args("--id", "a", *r, "--scrollback", "18446744073709551615",
                        "--retention-secs", "0", "--pty-fd", "-2147483648"),
        "too-large": args("--scrollback", "18446744073709551616"),
        "bad-id": args("--id", "caf\u00e9", *r),
        "unknown": args("--id=abc"),
        "needs-value": args(*r, "--id"),
        "adopt-incomplete": args("--id", "a", "--pid", "1", *r),
    }


# ---- ring -------------------------------------------------------------------

def ring_ops(capacity, *ops):
    out = bytearray([capacity])
    for op in ops:
        out += op
    return bytes(out)


def push(data, taking=False):
    return bytes([1 if taking else 0, len(data)]) + data


def ring_seeds():
    lines = b"".join(b"line %d\n" % i for i in range(20))
    replay = bytes([9, 0, 0, 16, 3])           # from the start, head 16, tail 3 lines
    return {
        "wrap-and-evict": ring_ops(32, push(b"0123456789" * 3), push(b"abcdefghij", True),
                                   push(b"x" * 40, True), bytes([7, 0, 3, 0, 20])),
        "replay-head-and-tail": ring_ops(200, push(lines[:200]), bytes([3, 0, 60]),
                                         bytes([4, 0, 10, 0, 40, 30]), replay),
        "marks-and-trim": ring_ops(64, push(b"ab\ncd\nef\n" * 4), bytes([3, 0, 5]),
                                   bytes([4, 0, 7, 1, 0, 40]), bytes([6, 0, 10]), replay,
                                   bytes([8, 0, 0, 0, 30])),
        "mark-flood": ring_ops(255, bytes([2, ord("\n"), 0x20, 0x10]), bytes([5]),
                               bytes([4, 0, 3, 0, 1, 0]), replay),
        "hand-over-smaller": ring_ops(100, push(lines[:90]), bytes([3, 0, 30]),
                                      bytes([10, 40]), replay),
        "made-up-state": ring_ops(50, bytes([11, 1, 0, 20, 8]) + b"ab\ncd\nef"
                                  + bytes([3, 0, 9, 0, 2, 0, 0, 2, 0, 5, 0, 1, 0, 1, 9, 0, 6, 30]),
                                  replay),
        "zero-capacity": ring_ops(0, push(b"abc", True), bytes([3, 0, 2]), replay),
    }


def main():
    targets = {
        "message": message_seeds(), "frame": frame_seeds(), "handoff": handoff_seeds(),
        "scan": scan_seeds(), "screen": screen_seeds(), "config": config_seeds(),
        "ring": ring_seeds(),
    }
    for target, seeds in targets.items():
        out = ROOT / target
        # Seeds kept by hand beside these (reproducers of mended faults)
        # stay: only the seeds made here are rewritten.
        out.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
