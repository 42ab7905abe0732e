// The road through a jump list: which hop is next to the target and through which hops it is
// reached, loops, and how a hop's failure is named.
#include "engine/ssh/jump.h"

namespace pelk {
namespace {

TEST(JumpPlan, TheLastEntryIsTheHopReachedThroughTheOthers) {
  struct Case {
    std::optional<std::string> jump;
    std::optional<JumpPlan> plan;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" , ,", std::nullopt},
      {"bastion", JumpPlan{"bastion", std::nullopt}},
      {"a, b ,c", JumpPlan{"c", "a,b"}},
      {"a,,b", JumpPlan{"b", "a"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.jump = c.jump;
    auto plan = plan_jump(h);
    ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.jump.value_or("-");
    if (!plan) continue;
    EXPECT_EQ(plan->hop, c.plan->hop);
    EXPECT_EQ(plan->via, c.plan->via);
  }
}

TEST(JumpPlan, LoopsAndHopFailuresAreNamed) {
  EXPECT_FALSE(jump_cycle_error({"web", "bastion"}, "gw"));
  auto loop = jump_cycle_error({"web", "bastion"}, "web");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->code, ErrorCode::Usage);
  EXPECT_EQ(loop->message, "jump host cycle: web -> bastion -> web");
  EXPECT_EQ(loop->hint, "fix the jump settings: `pelk host edit web --no-jump` or point it at another host");
  auto self = jump_cycle_error({"h"}, "h");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->message, "jump host cycle: h -> h");

  Error inner{ErrorCode::Timeout, "tcp connect to a@1.2.3.4:22 timed out after 15s", "retry"};
  auto named = jump_hop_error("b", inner);
  EXPECT_EQ(named.message, "jump host 'b': tcp connect to a@1.2.3.4:22 timed out after 15s");
  EXPECT_EQ(named.code, ErrorCode::Timeout);
  EXPECT_EQ(named.hint, "retry");
  // Only the innermost hop is named.
  EXPECT_EQ(jump_hop_error("c", named).message, named.message);
  EXPECT_EQ(jump_hop_error("c", *loop).message, loop->message);
}

}  // namespace
}  // namespace pelk
