#include "quorvantis/async/select.hpp"

#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

namespace asio = boost::asio;

namespace {

class ThreadRandom final : public RandomSource {
 public:
  std::size_t below(std::size_t bound) override {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }

 private:
  std::minstd_rand engine_{std::random_device{}()};
};

std::optional<std::size_t> look(std::span<Branch* const> branches, RandomSource& random) {
  std::size_t start = random.below(branches.size());
  for (std::size_t step = 0; step < branches.size(); ++step) {
    std::size_t index = (start + step) % branches.size();
    if (branches[index] && branches[index]->is_ready()) return index;
  }
  return std::nullopt;
}

}  // namespace

RandomSource& thread_random() {
  thread_local ThreadRandom random;
  return random;
}

asio::awaitable<std::optional<std::size_t>> first_ready(std::span<Branch* const> branches, RandomSource& random) {
  bool any_on = false;
  for (Branch* branch : branches) any_on = any_on || branch != nullptr;
  if (!any_on) co_return std::nullopt;

  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (auto index = look(branches, random)) co_return index;
    // Park on every switched-on branch; the first readiness cancels the other waits, which only
    // stop waiting. Then look again from a fresh random start.
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> waits;
    for (Branch* branch : branches) {
      if (branch) waits.push_back(asio::co_spawn(executor, branch->ready_or_cancelled(), asio::deferred));
    }
    co_await asio::experimental::make_parallel_group(std::move(waits))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

}  // namespace quorvantis::async
