/*
 * Follows one file object through a handle table to check who owns which reference: a handle holds
 * one, and a successful lookup hands another to the caller, who must release it.
 */
#include "kernel/object_table.h"

#include <gtest/gtest.h>

#include "kernel/xfile.h"

namespace {

using ziv::system::XFile;
using ziv::system::XObject;

TEST(ObjectTable, HandlesHoldReferencesAndLookupsAddOne) {
  ziv::system::util::ObjectTable table;
  auto* file = new XFile(nullptr, std::make_unique<ziv::vfs::File>(1, nullptr));
  uint32_t handle = 0;
  ASSERT_EQ(table.AddHandle(file, &handle), 0u);
  EXPECT_NE(handle, 0u);
  file->Release();  // the table's reference keeps it
  EXPECT_EQ(file->reference_count(), 1u);

  XObject* found = table.LookupObject(handle, false);
  ASSERT_EQ(found, file);
  EXPECT_EQ(found->type(), XObject::Type::kFile);
  EXPECT_EQ(found->reference_count(), 2u);
  found->Release();

  EXPECT_EQ(table.LookupObject(handle + 4, false), nullptr);
  EXPECT_EQ(table.LookupObject(0, false), nullptr);
  EXPECT_EQ(table.LookupObject(handle + 1, false), nullptr);

  uint32_t second = 0;
  ASSERT_EQ(table.AddHandle(file, &second), 0u);
  EXPECT_NE(second, handle);
  EXPECT_EQ(table.RemoveHandle(handle), 0u);
  // Removing a handle twice reports the NT invalid handle status, while the other handle to the
  // same object keeps working.
  EXPECT_EQ(table.RemoveHandle(handle), 0xC0000008u);
  EXPECT_EQ(table.LookupObject(handle, false), nullptr);
  EXPECT_EQ(table.LookupObject(second, false), file);
  // Gives back the reference taken by the lookup just above.
  file->Release();
}

}  // namespace
