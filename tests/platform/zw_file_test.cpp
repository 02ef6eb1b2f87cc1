// The kernel's file operations on NTFS volumes.
#include "tests/platform/file_system_fixture.h"

TEST_F(FileSystemTest, WriteThenRead_ContentBack) {
    BootNtfs();
    std::vector<UCHAR> data = Pattern(100000, 3);
    WriteNewFile(PathOn(u"a.bin"), data);
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"A.BIN"), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &handle), STATUS_SUCCESS);
    std::vector<UCHAR> back;
    EXPECT_EQ(Read(handle, &back, 200000), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}
