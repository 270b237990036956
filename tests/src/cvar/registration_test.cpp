// Registration: the record a definition makes, the builders, refusals and unregistration.
#include <gtest/gtest.h>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"

// Checks how settings enter and leave the registry: the record each definition produces, which
// records are refused, and how a FlagRegistrar ties a registration to its own lifetime. The
// definitions below register before the tests run, and the tests share that registry and the
// storage behind it. Tests that compare with defaults must run before those that change values:
// reg_plain ends at 8 and the spare storage at 5.
ZIV_DEFINE_FLAG_INT32(reg_plain, 7, "Test Registration", "A plain setting");
ZIV_DEFINE_FLAG_DOUBLE(reg_built, 1.0, "Test Registration", "A setting with builders")
    .range(0.5, 4)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(reg_listed, "quality", "Test Registration", "A setting with allowed values")
    .allowed({"quality", "performance", "custom"});
// libstdc++ keeps up to fifteen characters inside the string object, so there this default lives
// on the heap.
ZIV_DEFINE_FLAG_STRING(reg_long, "a default text longer than fifteen characters", "Test Registration", "Long");
ZIV_DEFINE_FLAG_BOOL(reg_bool, true, "Test Registration", "A bool");

namespace {

// Records take a function that returns the storage, not the storage itself. The static lives as
// long as the process, so it outlasts any registrar made in a test.
int32_t& SpareStorage() {
  static int32_t value = 3;
  return value;
}

// Returns null when no record has the name. The tests look a record up again after registering or
// unregistering instead of keeping the pointer.
const ziv::cvar::FlagEntry* Find(std::string_view name) {
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST(Registration, DefinitionsMakeTheRecordTheirMacrosDescribe) {
  const auto* plain = Find("reg_plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->type, ziv::cvar::kTypeInt32);
  EXPECT_EQ(plain->category, "Test Registration");
  EXPECT_EQ(plain->description, "A plain setting");
  EXPECT_EQ(plain->lifecycle, ziv::cvar::Lifecycle::kNormal);
  EXPECT_FALSE(plain->minimum.has_value());
  EXPECT_FALSE(plain->maximum.has_value());
  EXPECT_TRUE(plain->allowed.empty());
  EXPECT_FALSE(plain->validate);
  EXPECT_EQ(plain->default_text, "7");
  EXPECT_FALSE(plain->user_set);
  EXPECT_EQ(plain->source, 0u);

  // Builders in their listed order; the registrar moved out of the builder chain still owns the registration.
  const auto* built = Find("reg_built");
  ASSERT_NE(built, nullptr);
  // An empty optional never equals a plain value, so these two lines also prove that the bounds
  // are set.
  EXPECT_EQ(built->minimum, 0.5);
  EXPECT_EQ(built->maximum, 4.0);
  EXPECT_EQ(built->lifecycle, ziv::cvar::Lifecycle::kRestart);
  EXPECT_EQ(built->default_text, "1.000000");

  const auto* listed = Find("reg_listed");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->allowed, (std::vector<std::string>{"quality", "performance", "custom"}));
  EXPECT_FALSE(listed->minimum.has_value());
}

TEST(Registration, StorageHoldsTheDefaultAndPrintsTheDefaultText) {
  EXPECT_EQ(FLAGS_reg_plain, 7);
  EXPECT_EQ(FLAGS_reg_built, 1.0);
  EXPECT_TRUE(FLAGS_reg_bool);
  EXPECT_EQ(FLAGS_reg_long_storage_(), "a default text longer than fifteen characters");
  // Holds only while the settings of this category still have their defaults.
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.category != "Test Registration") continue;
    EXPECT_EQ(entry.print(), entry.default_text) << entry.name;
  }
}

TEST(Registration, RegistrationKeepsTheOrderOfDefinition) {
  // Within one source file, globals are initialised in the order they are written. Across files
  // that order is not fixed, so only this file's category is compared.
  std::vector<std::string> names;
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.category == "Test Registration") names.push_back(entry.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reg_plain", "reg_built", "reg_listed", "reg_long", "reg_bool"}));
}

TEST(Registration, RefusedRegistrationChangesAndUnregistersNothing) {
  {
    // A refused registrar has an empty name and owns nothing. The inner block ends its life here,
    // so the checks below also cover its destructor.
    ziv::cvar::FlagRegistrar duplicate(
        ziv::cvar::MakeInt32Flag("reg_plain", "Elsewhere", "A second record of the same name", &SpareStorage, 3));
    EXPECT_TRUE(duplicate.name().empty());
    // Builders are still handed over; they must not reach the record of the same name.
    std::move(duplicate).range(0, 1).lifecycle(ziv::cvar::Lifecycle::kLive);
  }
  const auto* plain = Find("reg_plain");
  ASSERT_NE(plain, nullptr) << "the refused registrar unregistered the first record";
  EXPECT_EQ(plain->category, "Test Registration");
  EXPECT_EQ(plain->lifecycle, ziv::cvar::Lifecycle::kNormal);
  EXPECT_FALSE(plain->minimum.has_value());
  EXPECT_EQ(SpareStorage(), 3);
  // The name must still lead to the first record: 8 arrives in FLAGS_reg_plain, not in the spare
  // storage.
  EXPECT_TRUE(ziv::cvar::SetFlagByName("reg_plain", "8"));
  EXPECT_EQ(FLAGS_reg_plain, 8);
}

TEST(Registration, RecordsWithoutAUsableNameTypeOrCallablesAreRefused) {
  auto make = [](std::string name) {
    return ziv::cvar::MakeInt32Flag(name, "Test Refused", "refused", &SpareStorage, 3);
  };
  for (const char* name : {"", "has space", "dash-name", "dot.name", "--lead"}) {
    EXPECT_FALSE(ziv::cvar::RegisterFlag(make(name))) << '"' << name << '"';
  }
  // Starts from a record that is valid apart from one changed field, so the refusal can only come
  // from that field.
  auto unknown_type = make("refused_type");
  unknown_type.type = 2;
  EXPECT_FALSE(ziv::cvar::RegisterFlag(unknown_type));
  auto no_parse = make("refused_parse");
  no_parse.parse = nullptr;
  EXPECT_FALSE(ziv::cvar::RegisterFlag(no_parse));
  // Looks through the registry itself, in case a record was reported as refused but added anyway.
  for (const auto& entry : ziv::cvar::GetRegistry()) EXPECT_NE(entry.category, "Test Refused");
}

TEST(Registration, RegistrarUnregistersAtItsEnd) {
  {
    ziv::cvar::FlagRegistrar temporary(
        ziv::cvar::MakeInt32Flag("reg_temporary", "Test Registration", "temporary", &SpareStorage, 3));
    EXPECT_EQ(temporary.name(), "reg_temporary");
    EXPECT_NE(Find("reg_temporary"), nullptr);
    EXPECT_TRUE(ziv::cvar::SetFlagByName("reg_temporary", "5"));
    EXPECT_EQ(SpareStorage(), 5);
  }
  EXPECT_EQ(Find("reg_temporary"), nullptr);
  EXPECT_FALSE(ziv::cvar::SetFlagByName("reg_temporary", "6"));
  // Still 5: the set after unregistration reached nothing.
  EXPECT_EQ(SpareStorage(), 5);
  // The name is free again.
  ziv::cvar::FlagRegistrar again(ziv::cvar::MakeInt32Flag("reg_temporary", "Test Registration", "again",
                                                          &SpareStorage, 3));
  EXPECT_EQ(again.name(), "reg_temporary");
}

TEST(Registration, ListIsWritableForTheLifecycle) {
  // The loop must take a reference; a copy would leave the registry unchanged.
  for (auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.name == "reg_bool") entry.lifecycle = ziv::cvar::Lifecycle::kRestart;
  }
  EXPECT_EQ(Find("reg_bool")->lifecycle, ziv::cvar::Lifecycle::kRestart);
}

}  // namespace
