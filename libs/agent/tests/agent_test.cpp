#include <gtest/gtest.h>

#include "agent/agent.hpp"

namespace plenk::agent {
namespace {

TEST(IsLocalEndpoint, MatchesLoopbackSpellingsAnywhereInTheText) {
  struct Case {
    const char* url;
    bool local;
  };
  for (auto [url, local] : {Case{"http://127.0.0.1:8080/v1", true}, Case{"http://LOCALHOST:1234", true},
                            Case{"http://mylocalhost.example/v1", true}, Case{"http://[::1]:9000", true},
                            Case{"http://0.0.0.0:11434", true}, Case{"http://127.0.0.2:8080", false},
                            Case{"https://api.example.com/v1", false}}) {
    EXPECT_EQ(is_local_endpoint(url), local) << url;
  }
}

TEST(TurnHandle, CancelSetsTheSharedFlagAndEventsArriveInOrder) {
  auto [tx, rx] = make_channel<AgentEvent>();
  TurnHandle handle{std::move(rx)};
  auto flag = handle.cancel_flag;
  handle.cancel();
  handle.cancel();
  EXPECT_TRUE(flag->load());
  tx.send(ev::Text{"hi"});
  tx.send(ev::Done{3});
  tx.reset();
  auto first = handle.events.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::Text>(*first).text, "hi");
  auto last = handle.events.recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<ev::Done>(*last).steps, 3u);
  EXPECT_FALSE(handle.events.recv());
}

TEST(LocalThinking, IsOffUntilSwitchedOn) {
  EXPECT_FALSE(local_thinking());
  set_local_thinking(true);
  EXPECT_TRUE(local_thinking());
  set_local_thinking(false);
}

}  // namespace
}  // namespace plenk::agent
