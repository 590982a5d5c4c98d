// The hook's payload: one JSON object on standard input.
#pragma once

namespace vesk {

struct Payload {
    bool names_a_subagent = false;  // the object has a top-level `agent_id`
};

// Reads the payload from `fd` to its end and checks that it is exactly one
// JSON object; throws Skip when it cannot be read, holds a NUL byte, is not
// JSON or is not an object. Keeps none of it: memory is a read buffer and one
// bit per open array or object, whatever the payload's size or shape.
Payload read_payload(int fd);

}  // namespace vesk
