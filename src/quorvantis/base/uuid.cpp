#include "quorvantis/base/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvantis/base/ascii.hpp"

namespace quorvantis::base {

namespace {

void fill_from_kernel(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quorvantis: the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

// Identifiers are made often (every record with a fresh default id); taking random bytes from the
// kernel a block at a time keeps that to one system call per 256 identifiers. The pool is
// per thread and each byte is handed out once.
struct RandomPool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();

  void take(std::uint8_t* out, std::size_t size) {
    if (size > bytes.size()) {
      fill_from_kernel(out, size);
      return;
    }
    if (bytes.size() - used < size) {
      fill_from_kernel(bytes.data(), bytes.size());
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, size);
    std::memset(bytes.data() + used, 0, size);
    used += size;
  }
};

thread_local RandomPool pool;

// A forked child inherits the forking thread's pool; handing out those bytes again would give the
// child the same identifiers as its parent, so the child starts from an empty pool.
void discard_pool_in_child() {
  std::memset(pool.bytes.data(), 0, pool.bytes.size());
  pool.used = pool.bytes.size();
}

RandomPool& thread_pool() {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, discard_pool_in_child) == 0; }();
  (void)registered;
  return pool;
}

}  // namespace

void system_random(std::span<std::uint8_t> out) { thread_pool().take(out.data(), out.size()); }

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> bytes;
  system_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuid_v4() {
  const auto bytes = uuid_v4_bytes();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLowerHexDigits[bytes[i] >> 4];
    out += kLowerHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4_simple() {
  const auto bytes = uuid_v4_bytes();
  std::string out;
  out.reserve(32);
  for (const auto b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0x0F];
  }
  return out;
}

}  // namespace quorvantis::base
