/*
 * Table tests that DesktopStatus::to_json writes compact JSON with platform, appVersion, driver,
 * driverMessage and vcam in that order, and that json_name and log_name give a name for every
 * CameraDriver value. Expected output is compared as exact strings, so any whitespace, reordering
 * or change of escaping fails a case.
 */
#include <gtest/gtest.h>

#include <quillane_desktop/app_state.h>

namespace {

using quillane_desktop::CameraDriver;
using quillane_desktop::DesktopStatus;
using vcam_core::VcamStatus;

// Fixes the app version at 1.1.0, so each case varies only the driver, its message and the camera
// status.
std::string json_of(CameraDriver driver, std::optional<std::string> message, VcamStatus vcam)
{
    return DesktopStatus { .app_version = "1.1.0", .driver = driver, .driver_message = std::move(message), .vcam = std::move(vcam) }.to_json();
}

TEST(DesktopStatus, is_compact_json_with_five_members_in_order)
{
    struct Case {
        CameraDriver driver;
        std::optional<std::string> message;
        VcamStatus vcam;
        char const* expected;
        char const* why;
    };
    // A nullopt message is written as null, while an empty string stays "". Each vcam state adds
    // its own members: Streaming { 1920, 1080 } gives source_width 1920 and source_height 1080,
    // and Error carries its message, escaped the same way.
    Case const cases[] = {
        { CameraDriver::Unknown, std::nullopt, VcamStatus::Idle {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"unknown","driverMessage":null,"vcam":{"state":"idle"}})",
            "the state before anything is known" },
        { CameraDriver::Failed, "", VcamStatus::Idle {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"failed","driverMessage":"","vcam":{"state":"idle"}})",
            "an empty message is a string, not null" },
        { CameraDriver::Failed, "say \"no\"\\\n\t\x01 caf\xC3\xA9", VcamStatus::Idle {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"failed","driverMessage":"say \"no\"\\\n\t\u0001 café","vcam":{"state":"idle"}})",
            "quotes, backslash and control characters are escaped; UTF-8 passes" },
        { CameraDriver::Failed, "bad \xFF byte", VcamStatus::Idle {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"failed","driverMessage":"bad � byte","vcam":{"state":"idle"}})",
            "an invalid byte becomes U+FFFD instead of losing the status" },
        { CameraDriver::Ready, std::nullopt, VcamStatus::Connecting {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"ready","driverMessage":null,"vcam":{"state":"connecting"}})",
            "connecting" },
        { CameraDriver::NeedsApproval, "allow it", VcamStatus::WaitingForPersona {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"needs_approval","driverMessage":"allow it","vcam":{"state":"waiting_for_persona"}})",
            "waiting for the persona" },
        { CameraDriver::NeedsReboot, std::nullopt, VcamStatus::Streaming { 1920, 1080 },
            R"({"platform":"macos","appVersion":"1.1.0","driver":"needs_reboot","driverMessage":null,"vcam":{"state":"streaming","source_width":1920,"source_height":1080}})",
            "streaming carries the source size" },
        { CameraDriver::MoveToApplications, std::nullopt, VcamStatus::Error { "could not join the room: \"x\"" },
            R"({"platform":"macos","appVersion":"1.1.0","driver":"move_to_applications","driverMessage":null,"vcam":{"state":"error","message":"could not join the room: \"x\""}})",
            "the camera's error message is escaped too" },
        { CameraDriver::Unsupported, std::nullopt, VcamStatus::Idle {},
            R"({"platform":"macos","appVersion":"1.1.0","driver":"unsupported","driverMessage":null,"vcam":{"state":"idle"}})",
            "unsupported is written although nothing sets it" },
    };
    for (auto const& c : cases) {
        // Labels any failure in this iteration with the case's why, since the expected strings
        // differ only slightly.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(json_of(c.driver, c.message, c.vcam), c.expected);
    }
}

TEST(CameraDriver, has_a_page_name_and_a_log_name_for_every_value)
{
    struct Case {
        CameraDriver driver;
        std::string_view json;
        std::string_view log;
    };
    // Page names are lower snake case, while log names match the enumerator spelling, for example
    // NeedsApproval gives needs_approval and NeedsApproval.
    Case const cases[] = {
        { CameraDriver::Unknown, "unknown", "Unknown" },
        { CameraDriver::Ready, "ready", "Ready" },
        { CameraDriver::NeedsApproval, "needs_approval", "NeedsApproval" },
        { CameraDriver::NeedsReboot, "needs_reboot", "NeedsReboot" },
        { CameraDriver::MoveToApplications, "move_to_applications", "MoveToApplications" },
        { CameraDriver::Failed, "failed", "Failed" },
        { CameraDriver::Unsupported, "unsupported", "Unsupported" },
    };
    for (auto const& c : cases) {
        // The log name identifies which value failed.
        SCOPED_TRACE(c.log);
        EXPECT_EQ(quillane_desktop::json_name(c.driver), c.json);
        EXPECT_EQ(quillane_desktop::log_name(c.driver), c.log);
    }
}

}
