// The harness functions that the driver calls, each with the number of
// positional arguments that every call of it passes. The harness ends with
// the tuple of the same names (_DRIVER_ENTRIES), and a unit test checks that
// the two lists agree and that each name is a function of the embedded
// harness that takes that many arguments. A call through Entry passes
// exactly that many, or does not compile.
#pragma once

#include <cstddef>

namespace vellorand::harness {

template <std::size_t Arity>
struct Function {
  const char* name;
  static constexpr std::size_t arity = Arity;
};

// Every entry: the harness's per-entry state made fresh.
inline constexpr Function<0> kBeginEntry{"_begin_entry"};

// Collection.
inline constexpr Function<0> kEnsureVellorandModule{"_ensure_vellorand_module"};
// Called through the module vellorand, which exports it.
inline constexpr Function<0> kResetHooks{"_reset_hooks"};
inline constexpr Function<2> kShouldIgnoreCollect{"should_ignore_collect"};
inline constexpr Function<1> kDiscoverWithHooks{"discover_with_hooks"};
inline constexpr Function<3> kMatchKeyword{"match_keyword"};
inline constexpr Function<2> kMatchMarkexpr{"match_markexpr"};

// Listings.
inline constexpr Function<1> kListFixtures{"list_fixtures"};
inline constexpr Function<1> kFixturesPerTest{"fixtures_per_test"};

// A run.
inline constexpr Function<1> kLoadModule{"load_module"};
inline constexpr Function<2> kBeginTestSession{"begin_test_session"};
inline constexpr Function<0> kCollectionInParts{"collection_in_parts"};
inline constexpr Function<2> kNoteCollectedPart{"note_collected_part"};
inline constexpr Function<1> kApplyCollectionHooks{"apply_collection_hooks"};
inline constexpr Function<4> kRunTestMarshaled{"run_test_marshaled"};
inline constexpr Function<2> kFinishTestSession{"finish_test_session"};

// One of the functions above, its arity as a value.
struct Named {
  const char* name;
  std::size_t arity;
};

template <std::size_t Arity>
constexpr Named named(const Function<Arity>& function) {
  return {function.name, Arity};
}

// All of them, in the order of the harness's tuple.
inline constexpr Named kAll[] = {
    named(kBeginEntry),           named(kEnsureVellorandModule),
    named(kResetHooks),           named(kShouldIgnoreCollect),
    named(kDiscoverWithHooks),    named(kMatchKeyword),
    named(kMatchMarkexpr),        named(kListFixtures),
    named(kFixturesPerTest),      named(kLoadModule),
    named(kBeginTestSession),     named(kCollectionInParts),
    named(kNoteCollectedPart),    named(kApplyCollectionHooks),
    named(kRunTestMarshaled),     named(kFinishTestSession),
};

}  // namespace vellorand::harness
