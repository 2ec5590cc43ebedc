// Passing a message up: and_then and transform_error over std::expected<T, std::string>,
// shaped like the members C++23 gives std::expected (g++ 12's library lacks them).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvel {

// The step's result on the value of `result` (no argument for a void value), or
// result's message unchanged when it holds one; the step returns a std::expected.
template <typename T, typename Step>
[[nodiscard]] auto and_then(std::expected<T, std::string> result, Step&& step) {
  if constexpr (std::is_void_v<T>) {
    using Next = std::remove_cvref_t<std::invoke_result_t<Step>>;
    if (!result) return Next(std::unexpect, std::move(result.error()));
    return std::invoke(std::forward<Step>(step));
  } else {
    using Next = std::remove_cvref_t<std::invoke_result_t<Step, T&&>>;
    if (!result) return Next(std::unexpect, std::move(result.error()));
    return std::invoke(std::forward<Step>(step), std::move(*result));
  }
}

// Steps in turn, each on the value of the one before; the first message ends the chain.
template <typename T, typename Step, typename Next, typename... Rest>
[[nodiscard]] auto and_then(std::expected<T, std::string> result, Step&& step, Next&& next,
                            Rest&&... rest) {
  return and_then(and_then(std::move(result), std::forward<Step>(step)), std::forward<Next>(next),
                  std::forward<Rest>(rest)...);
}

// The result with its message replaced by change(message); a value passes unchanged.
template <typename T, typename Change>
[[nodiscard]] std::expected<T, std::string> transform_error(std::expected<T, std::string> result,
                                                            Change&& change) {
  if (!result)
    return std::unexpected(std::invoke(std::forward<Change>(change), std::move(result.error())));
  return result;
}

}  // namespace orvel
