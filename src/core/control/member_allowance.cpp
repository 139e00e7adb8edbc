#include "core/control/member_allowance.hpp"

#include <algorithm>

namespace teleop {

// The bucket's tokens at `now_s`, refilled since it was last drawn on (a clock that went
// back or is not a number refills nothing). A bucket never drawn on is full.
double MemberAllowance::refilled(const Bucket& bucket, double now_s) const noexcept {
  if (!bucket.started) return limits_.burst;
  const double elapsed = now_s - bucket.at_s;
  if (!(elapsed > 0.0)) return bucket.tokens;
  return std::min(limits_.burst, bucket.tokens + elapsed * limits_.per_second);
}

bool MemberAllowance::take(Bucket& bucket, double now_s) const noexcept {
  bucket.tokens = refilled(bucket, now_s);
  if (!bucket.started || now_s > bucket.at_s) bucket.at_s = now_s;
  bucket.started = true;
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

MemberAllowance::Bucket& MemberAllowance::bucket_of(std::string_view member, double now_s) {
  ++uses_;
  for (auto& m : members_) {
    if (m.id == member) {
      m.used = uses_;
      return m.bucket;
    }
  }
  if (members_.size() < limits_.members) {
    members_.push_back(Member{std::string(member), Bucket{}, uses_});
    return members_.back().bucket;
  }
  // A member whose bucket has filled up again is forgotten without loss: a new bucket
  // starts full too. The one asked for least recently of those makes room.
  Member* idle = nullptr;
  for (auto& m : members_) {
    if (refilled(m.bucket, now_s) >= limits_.burst && (idle == nullptr || m.used < idle->used))
      idle = &m;
  }
  if (idle == nullptr) return overflow_;
  idle->id.assign(member);
  idle->bucket = Bucket{};
  idle->used = uses_;
  return idle->bucket;
}

bool MemberAllowance::admit(std::string_view member, double now_s) {
  if (this_step_ >= limits_.per_step || !take(bucket_of(member, now_s), now_s)) {
    ++refused_;
    return false;
  }
  ++this_step_;
  return true;
}

}  // namespace teleop
