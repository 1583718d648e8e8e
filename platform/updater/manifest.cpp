/*
 * Turns the text of a release manifest into the offer for one target, or into nothing when that
 * release is not newer than the running one. The JSON is parsed without exceptions. The top-level
 * version is checked for length and syntax and compared first; only a newer version makes the
 * platforms object and the target's url and signature required.
 */
#include <platform/updater/manifest.h>

#include <platform/updater/http.h>

#include <nlohmann/json.hpp>

namespace platform::updater::manifest {

namespace {

// `where` is appended after the key in the message: with " for T", a missing url reads 'the
// release manifest has no "url" for T'.
Result<std::string> text_field(nlohmann::json const& object, char const* key, std::string_view where)
{
    auto it = object.find(key);
    if (it == object.end())
        return fail("the release manifest has no \"{}\"{}", key, where);
    if (!it->is_string())
        return fail("the release manifest's \"{}\"{} is not text", key, where);
    return it->get<std::string>();
}

// A missing key and a value that is not text both count as absent; neither one is an error.
std::optional<std::string> optional_text(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}

Result<std::optional<Offer>> read(std::string_view body, Version const& current, std::string_view target, std::string_view source)
{
    // The false argument turns off exceptions, so malformed JSON yields a discarded value instead
    // of throwing.
    auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return fail("the release manifest from {} is not a JSON object", source);

    auto version_text = TRY(text_field(manifest, "version", ""));
    // It is shown in the prompt and the log.
    constexpr size_t max_version_length = 64;
    if (version_text.size() > max_version_length)
        return fail("the release manifest's version is longer than {} characters", max_version_length);
    auto version = Version::parse(version_text);
    if (!version)
        return std::unexpected(version.error().context("the release manifest's version"));
    // Returned before platforms is looked at, so a manifest whose version is not newer need not
    // list this target at all.
    if (*version <= current)
        return std::optional<Offer>();

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail("the release manifest has no \"platforms\" object");
    auto entry = platforms->find(target);
    if (entry == platforms->end() || !entry->is_object())
        return fail("the release manifest has no release for {}", target);
    auto where = fmt::format(" for {}", target);

    Offer offer;
    offer.url = TRY(text_field(*entry, "url", where));
    if (!http::is_https(offer.url))
        return fail("the release manifest's url for {} is not an HTTPS address: {}", target, offer.url);
    offer.signature = TRY(text_field(*entry, "signature", where));
    // Keeps the version text as the manifest wrote it, not a reformatted Version.
    offer.version = std::move(version_text);
    offer.notes = optional_text(manifest, "notes");
    offer.pub_date = optional_text(manifest, "pub_date");
    return std::optional<Offer>(std::move(offer));
}

}
