// MemberAllowance: how much room members may cost the follower, one token at a time.
//
// Each member has a small bucket of tokens of its own, refilled at a steady rate; members
// beyond the table's capacity share one overflow bucket (a member whose bucket has filled
// up again is forgotten without loss, so the table stays bounded however many ids come);
// and at most `per_step` tokens are handed out between two calls of next_step(), whoever
// asks. What finds no token is refused and counted.
//
// The follower core spends such tokens on the replies it owes members without the lease
// (kStrangerReplies); the runtime spends them on the messages such members send before
// they reach the core (kStrangerMessages). The lease holder never goes through either.
//
// Time comes in as an argument (seconds on any monotonic clock). Pure bookkeeping: no I/O,
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace teleop {

struct AllowanceLimits {
  double burst = 4.0;                                              // tokens of a full bucket
  double per_second = 10.0;                                        // refill of each bucket
  std::size_t per_step = std::numeric_limits<std::size_t>::max();  // all members together
  std::size_t members = 32;  // members with a bucket of their own
};

// Replies (refusals, pongs) and handler calls owed to members without the lease; a step is
// a tick of the control loop.
inline constexpr AllowanceLimits kStrangerReplies{4.0, 10.0, 4, 32};
// Messages from members without the lease that the follower reads at all.
inline constexpr AllowanceLimits kStrangerMessages{64.0, 200.0,
                                                   std::numeric_limits<std::size_t>::max(), 32};

class MemberAllowance {
 public:
  explicit MemberAllowance(AllowanceLimits limits = kStrangerReplies) : limits_(limits) {}

  // Takes a token for `member` at `now_s`: true when one was there. A refusal is counted.
  bool admit(std::string_view member, double now_s);
  // The per-step allowance starts again.
  void next_step() noexcept { this_step_ = 0; }

  std::uint64_t refused() const noexcept { return refused_; }
  std::size_t members() const noexcept { return members_.size(); }
  const AllowanceLimits& limits() const noexcept { return limits_; }

 private:
  struct Bucket {
    double tokens = 0.0;
    double at_s = 0.0;
    bool started = false;
  };
  struct Member {
    std::string id;
    Bucket bucket;
    std::uint64_t used = 0;  // the allowance's use count when last asked for
  };

  double refilled(const Bucket& bucket, double now_s) const noexcept;
  bool take(Bucket& bucket, double now_s) const noexcept;
  // The member's own bucket, or the overflow bucket when the table is full of members
  // whose buckets are still being drawn on.
  Bucket& bucket_of(std::string_view member, double now_s);

  AllowanceLimits limits_;
  std::vector<Member> members_;
  Bucket overflow_;
  std::uint64_t uses_ = 0;
  std::size_t this_step_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace teleop
