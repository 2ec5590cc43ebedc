#include "decimal.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "text.hpp"

namespace orvel {

namespace {

// The value of a word of the given set (before its sign), or none.
std::optional<double> word_value(std::string_view body, bool has_sign, DecimalWords words) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  switch (words) {
    case DecimalWords::kAnyCase:
      if (equals_ascii_ignore_case(body, "inf") || equals_ascii_ignore_case(body, "infinity"))
        return kInf;
      if (equals_ascii_ignore_case(body, "nan")) return kNan;
      break;
    case DecimalWords::kDotted:
      if (body == ".inf" || body == ".Inf" || body == ".INF") return kInf;
      if (!has_sign && (body == ".nan" || body == ".NaN" || body == ".NAN")) return kNan;
      break;
  }
  return std::nullopt;
}

// The magnitude of a numeral without its sign, or none when it does not match.
std::optional<double> numeral_value(std::string_view body) {
  // Validate the whole numeral and, on the way, find the decimal magnitude of its
  // first significant digit; from_chars only says "out of range" without a side.
  std::size_t digits = 0;
  bool seen_point = false;
  bool seen_significant = false;
  std::int64_t magnitude = 0;  // the value lies in [10^(magnitude-1), 10^magnitude)
  std::size_t j = 0;
  for (; j < body.size(); ++j) {
    const char c = body[j];
    if (is_ascii_digit(c)) {
      ++digits;
      if (!seen_significant) {
        if (c != '0') {
          seen_significant = true;
          if (!seen_point) magnitude = 1;
        } else if (seen_point) {
          --magnitude;
        }
      } else if (!seen_point) {
        ++magnitude;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;

  constexpr std::int64_t kExponentCap = std::int64_t{1} << 50;
  std::int64_t exponent = 0;
  if (j < body.size()) {
    if (body[j] != 'e' && body[j] != 'E') return std::nullopt;
    ++j;
    bool exponent_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
      exponent_negative = body[j] == '-';
      ++j;
    }
    if (j == body.size()) return std::nullopt;
    for (; j < body.size(); ++j) {
      if (!is_ascii_digit(body[j])) return std::nullopt;
      if (exponent < kExponentCap) exponent = exponent * 10 + (body[j] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }

  if (!seen_significant) return 0.0;
  double value = 0.0;
  const auto result =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    const std::int64_t decimal_exponent = magnitude + exponent;
    value = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text, DecimalWords words) {
  std::string_view body = text;
  const bool has_sign = !body.empty() && (body.front() == '+' || body.front() == '-');
  const bool negative = has_sign && body.front() == '-';
  if (has_sign) body.remove_prefix(1);
  std::optional<double> value = word_value(body, has_sign, words);
  if (!value) value = numeral_value(body);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

}  // namespace orvel
