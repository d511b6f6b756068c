// The packet driver's side of the helper conversation when the helper breaks
// its own rules: what it refuses instead of handing it to the program.
#include "link/PacketDriver.h"
#include "platform/HelperPacketDriver.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A frame record of no bytes is no frame: the helper counts as broken, the
// receive waits as on a silent adapter, and nothing the helper sends after it
// is taken either.
TEST(BrokenRawFrameHelper, a_frame_record_of_no_bytes_ends_what_is_taken_from_the_helper) {
    HelperPacketDriver driver(KESTREL_BROKEN_HELPER);
    int error = -1;
    const PacketHandle handle = driver.OpenDevice(error);
    ASSERT_EQ(error, 0);
    const uint8_t adapter[] = "kbh0";
    ASSERT_EQ(
        driver.Control(handle, PacketBindCode, adapter, sizeof adapter, nullptr, 0, nullptr).status,
        PacketCallStatus::Done);
    uint8_t frame[64] = {};
    PacketRequest request;
    ASSERT_EQ(
        driver.Control(handle, PacketReceiveCode, nullptr, 0, frame, sizeof frame, &request).status,
        PacketCallStatus::Pending);
    EXPECT_FALSE(driver.WaitForRequest(request, 300));
    EXPECT_FALSE(request.Completed);
    driver.CloseDevice(handle);
    EXPECT_EQ(request.Error, ECANCELED);
}

} // namespace
} // namespace kestrel
