// A runtime with a single worker: a blocking request made from that worker (which then blocks in place) must
// still reach the message actor and come back.
#include "support.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/transport/udp_transport.hpp"

namespace zarn::client::test {
namespace {

asio::awaitable<std::optional<MessageManager>> open_manager(std::string address) {
  auto t = co_await UdpTransport::open(address, std::nullopt);
  if (!t) co_return std::nullopt;
  co_return MessageManager::create(std::unique_ptr<Transport>(std::move(*t)), MessageConfig::for_session(1000, 3));
}

asio::awaitable<bool> request_from_the_only_worker(std::string address) {
  auto manager = rt::Runtime::current()->block_on(open_manager(std::move(address)));
  if (!manager) co_return false;
  auto reply = manager->request_response_blocking(*build_discover_request(0, 0));
  co_return reply.has_value();
}

TEST(OneWorkerRuntime, ABlockingRequestFromItsOnlyWorkerIsAnswered) {
  auto sim = start_sim(Link::Udp);
  rt::RuntimeOptions o;
  o.workers = 1;
  auto runtime = rt::Runtime::multi_thread(o).value();
  EXPECT_TRUE(runtime->block_on(request_from_the_only_worker(sim->udp_address())));
  EXPECT_EQ(sim->log().received().size(), 1u) << "the DISCOVER went out once";
}

}  // namespace
}  // namespace zarn::client::test
