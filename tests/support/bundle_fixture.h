#pragma once
// Application bundles for activation tests: the bundle's real metadata (as the
// build configures it) with the extension's version set by the test, and an
// extension executable of the test's choosing.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

inline constexpr char extension_identifier[] = "io.quillane.desktop.camera";

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder, removed with everything in it when dropped.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "activation-test-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TemporaryFolder(TemporaryFolder const&) = delete;
    TemporaryFolder& operator=(TemporaryFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// `metadata` is the build's bundle-metadata folder. The extension's versions
// become `version`; its executable is a copy of `executable`.
inline std::filesystem::path make_bundle(std::filesystem::path const& metadata, std::filesystem::path const& app,
    std::string const& version, std::filesystem::path const& executable)
{
    auto const contents = app / "Contents";
    write_text(contents / "Info.plist", read_text(metadata / "Zelvora/Info.plist"));
    auto const extension = contents / "Library/SystemExtensions" / (std::string(extension_identifier) + ".systemextension") / "Contents";
    auto info = read_text(metadata / extension_identifier / "Info.plist");
    auto const configured = info.find("<key>CFBundleShortVersionString</key>");
    EXPECT_NE(configured, std::string::npos);
    // Both version strings hold the configured version; the test's replaces them.
    auto const start = info.find("<string>", configured) + 8;
    auto const old_version = info.substr(start, info.find("</string>", start) - start);
    for (auto at = info.find("<string>" + old_version + "</string>"); at != std::string::npos;
        at = info.find("<string>" + old_version + "</string>", at + 1))
        info.replace(at + 8, old_version.size(), version);
    write_text(extension / "Info.plist", info);
    std::filesystem::create_directories(extension / "MacOS");
    std::filesystem::copy_file(executable, extension / "MacOS" / extension_identifier, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(extension / "MacOS" / extension_identifier, std::filesystem::perms(0755));
    return app;
}

}
