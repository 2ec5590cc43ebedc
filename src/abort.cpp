/*
 * Turns broken preconditions into thrown AbortErrors; the index form only words its message and
 * hands it on.
 */
#include "abort.hpp"

#include <utility>

namespace orvel {

void abort_with(std::string message) { throw AbortError(std::move(message)); }

void abort_index(std::size_t index, std::size_t len) {
  abort_with("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
             std::to_string(index));
}

}  // namespace orvel
