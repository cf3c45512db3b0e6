#pragma once
// Limits that hold for every response either HTTP client receives, whatever the server sends.

#include <cstdint>

namespace plat {

// Largest response body a client takes in. A longer body, announced or not, aborts the transfer, which then
// counts as failed; no answer of the services comes near it.
inline constexpr std::uint64_t kHttpMaxResponseBytes = 4u * 1024u * 1024u;

// Longest a simple-client request may take from its start to the last byte of the answer; an answer not
// complete by then counts as none.
inline constexpr std::uint32_t kSimpleHttpTimeLimitMs = 30000;

} // namespace plat
