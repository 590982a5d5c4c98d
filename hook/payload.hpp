// The hook's payload: one JSON object on standard input.
#pragma once

namespace vesk {

struct Payload {
    bool names_a_subagent = false;  // the object has a top-level `agent_id`
};

// Reads the payload from `fd` to the end of its value and checks that it is
// one JSON object; throws Skip when it cannot be read, holds a NUL byte, is
// not JSON or is not an object. Keeps no document: memory stays that of the
// longest single token, however long the payload.
Payload read_payload(int fd);

}  // namespace vesk
