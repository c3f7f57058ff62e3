#pragma once
// A turn given back to the executor by a coroutine whose loop otherwise completes without waiting.
#include <asio/awaitable.hpp>

namespace corvane::async {

// Lets the executor's other ready handlers run, then resumes on the caller's executor.
asio::awaitable<void> yield_turn();

}  // namespace corvane::async
