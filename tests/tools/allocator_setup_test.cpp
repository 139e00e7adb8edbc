// The run program's allocator choice: which settings of the user's it leaves alone, and
// that its threshold takes effect (glibc's own count of blocks mapped on their own).

#include "allocator_setup.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace teleop::tools {
namespace {

EnvReader table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(AllocatorSetup, ThresholdSettingsOfTheUserAreFoundAndNoOthers) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string found;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"GLIBC_TUNABLES", ""}}, ""},
      {{{"GLIBC_TUNABLES", ":::"}}, ""},
      // Settings that leave the threshold to glibc are the user's and change nothing here.
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"}}, ""},
      {{{"MALLOC_ARENA_MAX", "2"}, {"MALLOC_PERTURB_", "85"}}, ""},
      // A longer name that starts alike, a namespace of its own, an entry without a value.
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold_x=1:x.glibc.malloc.top_pad=0"}}, ""},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold"}}, ""},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536"}}, "glibc.malloc.mmap_threshold"},
      {{{"GLIBC_TUNABLES",
         "glibc.rtld.nns=2:glibc.malloc.trim_threshold=0:glibc.malloc.arena_max=1"}},
       "glibc.malloc.trim_threshold"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.top_pad=0:glibc.malloc.mmap_max=0"}},
       "glibc.malloc.top_pad, glibc.malloc.mmap_max"},
      // The older variables count whatever their value, an empty one too.
      {{{"MALLOC_TOP_PAD_", ""}}, "MALLOC_TOP_PAD_"},
      {{{"MALLOC_MMAP_THRESHOLD_", "131072"}, {"MALLOC_TRIM_THRESHOLD_", "0"}},
       "MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1"}, {"MALLOC_MMAP_MAX_", "0"}},
       "glibc.malloc.mmap_threshold, MALLOC_MMAP_MAX_"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(threshold_environment(table(c.env)), c.found) << shown;
  }
}

// The program starts itself again with the caches off once, keeping the user's entries,
// unless the user set a tcache count or asked for glibc's defaults.
TEST(AllocatorSetup, StartsAgainWithTheCachesOffOnceUnlessTheUserSaidOtherwise) {
  struct Case {
    std::map<std::string, std::string> env;
    bool keep_defaults;
    std::optional<std::string> tunables;
  };
  const Case cases[] = {
      {{}, false, "glibc.malloc.tcache_count=0"},
      {{{"GLIBC_TUNABLES", ""}}, false, "glibc.malloc.tcache_count=0"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}},
       false,
       "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count_x=1"}},
       false,
       "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=7"}}, false, std::nullopt},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=1"}},
       false,
       std::nullopt},
      {{{kRestartedVariable, "1"}}, false, std::nullopt},  // started again already
      {{}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown = c.keep_defaults ? "--malloc-defaults " : "";
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(tunables_for_restart(c.keep_defaults, table(c.env)), c.tunables) << shown;
  }
}

// The user's threshold and --malloc-defaults both leave the allocator alone (nothing is set,
// so these run in the test's own process), and the summary line says which.
TEST(AllocatorSetup, TheUsersChoiceComesFirst) {
  const auto user = apply_allocator_choice(
      false, table({{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576"}}));
  EXPECT_FALSE(user.applied);
  EXPECT_EQ(user.note, "threshold as the environment sets it (glibc.malloc.mmap_threshold)");
  const auto defaults = apply_allocator_choice(true, table({}));
  EXPECT_FALSE(defaults.applied);
  EXPECT_EQ(defaults.note, "glibc's defaults (--malloc-defaults)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child process, whose allocator the test may change: after a large block is freed,
// glibc's own threshold rises to its size, and a picture that does not fit into the heap's
// room grows the heap; with the program's choice made, it is mapped on its own instead
// (glibc's count of such blocks grows by one), and freeing it gives it back.
TEST(AllocatorSetup, APictureIsMappedOnItsOwnOnceTheChoiceIsMade) {
  constexpr std::size_t kPicture = 640 * 480 * 3 / 2;  // more than a fresh heap's room
  const auto mapped_after_raise = [](bool choose) {
    // (volatile: the compiler may drop a malloc whose block is only freed)
    void* volatile large = std::malloc(4 << 20);
    std::free(large);  // raises glibc's own threshold to 4 MiB
    if (choose && !apply_allocator_choice(false, table({})).applied) std::_Exit(3);
    const std::size_t before = ::mallinfo2().hblks;
    void* volatile picture = std::malloc(kPicture);
    const std::size_t during = ::mallinfo2().hblks;
    std::free(picture);
    const std::size_t after = ::mallinfo2().hblks;
    std::_Exit(during == before + 1 && after == before ? 0 : 1);
  };
  EXPECT_EXIT(mapped_after_raise(true), testing::ExitedWithCode(0), "");
  // The control: without the choice the same picture grows the heap.
  EXPECT_EXIT(mapped_after_raise(false), testing::ExitedWithCode(1), "");
}
#endif

}  // namespace
}  // namespace teleop::tools
