#include "quorvantis/base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace quorvantis::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable decode_table(const char (&alphabet)[65]) {
  DecodeTable table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kDecode = decode_table(kAlphabet);
constexpr DecodeTable kUrlDecode = decode_table(kUrlAlphabet);

void encode_into(std::string& out, const std::uint8_t* data, std::size_t size) {
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    const std::uint32_t n = data[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  encode_into(out, data, size);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes.data(), bytes.size()); }

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  encode_into(out, bytes.data(), bytes.size());
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> decode_with_table(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::size_t padding = 0;
    if (i + 4 == text.size()) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const int v = table[c];
      if (v < 0) return std::unexpected(fmt::format("invalid byte {}, offset {}", static_cast<int>(c), i + k));
      group |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    const std::uint32_t unused = padding == 2 ? (group & 0xFFFF) : padding == 1 ? (group & 0xFF) : 0;
    if (unused != 0) {
      const std::size_t last = i + 3 - padding;
      return std::unexpected(fmt::format("invalid last symbol {}, offset {}",
                                         static_cast<int>(static_cast<unsigned char>(text[last])), last));
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  return decode_with_table(text, kDecode);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode_with_table(text, kUrlDecode);
}

}  // namespace quorvantis::base
