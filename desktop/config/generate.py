#!/usr/bin/env python3
"""Turns the configuration in this folder into the C++ source of the compiled-in
application context (desktop/config/context_data.h describes its shape).

  generate.py --config DIR [--overlay DIR] --set NAME=VALUE... --brotli PATH --output FILE

"${NAME}" in any configuration text is replaced by the value given with --set
(the deployment values). A file under --overlay replaces the file with the same
relative path under --config; tests build deliberately broken contexts that way.
Everything that is wrong in the files themselves fails here, at build time;
what the context checks when it is built (the version, the URL and window
patterns) is left to it, so a broken value reaches the program unchanged.
"""

import argparse
import json
import pathlib
import re
import struct
import subprocess
import sys
import zlib

APP_MANIFEST = "__app-acl__"


class ConfigError(Exception):
    pass


class Config:
    def __init__(self, root, overlay, values):
        self.root = pathlib.Path(root)
        self.overlay = pathlib.Path(overlay) if overlay else None
        self.values = values
        self.inputs = []

    def path(self, relative):
        if self.overlay and (self.overlay / relative).exists():
            return self.overlay / relative
        return self.root / relative

    def files(self, folder, suffix):
        names = {p.name for p in (self.root / folder).glob("*" + suffix)}
        if self.overlay and (self.overlay / folder).is_dir():
            names |= {p.name for p in (self.overlay / folder).glob("*" + suffix)}
        return [f"{folder}/{name}" for name in sorted(names)]

    def read_bytes(self, relative):
        path = self.path(relative)
        self.inputs.append(path)
        try:
            return path.read_bytes()
        except OSError as error:
            raise ConfigError(f"{relative}: {error.strerror}")

    def read_json(self, relative):
        try:
            document = json.loads(self.read_bytes(relative))
        except json.JSONDecodeError as error:
            raise ConfigError(f"{relative}: {error}")
        return self.substitute(document, relative)

    def substitute(self, value, relative):
        if isinstance(value, str):
            def replace(match):
                name = match.group(1)
                if name not in self.values:
                    raise ConfigError(f"{relative}: no value given for ${{{name}}}")
                return self.values[name]
            return re.sub(r"\$\{([a-z_]+)\}", replace, value)
        if isinstance(value, list):
            return [self.substitute(item, relative) for item in value]
        if isinstance(value, dict):
            return {key: self.substitute(item, relative) for key, item in value.items()}
        return value


def decode_png_rgba(data, relative):
    """The pixels of an 8-bit, non-interlaced RGBA PNG, row after row."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConfigError(f"{relative}: not a PNG file")
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ConfigError(f"{relative}: expected an 8-bit RGBA PNG without interlacing")
    raw = zlib.decompress(compressed)
    stride = width * 4
    pixels = bytearray()
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + predictor) & 0xFF
        pixels += line
        previous = line
    return width, height, bytes(pixels)


def command_name(manifest, command):
    if manifest == APP_MANIFEST:
        return command
    plugin = manifest.split(":")[-1]
    return f"plugin:{plugin}|{command}"


def load_manifests(config):
    manifests = {}
    for relative in config.files("permissions", ".json"):
        document = config.read_json(relative)
        name = document["name"]
        permissions = []
        for verb in ("allow", "deny"):
            for command in document["commands"]:
                permissions.append({
                    "identifier": f"{verb}-{command.replace('_', '-')}",
                    "allow": [command_name(name, command)] if verb == "allow" else [],
                    "deny": [command_name(name, command)] if verb == "deny" else [],
                })
        permissions.sort(key=lambda permission: permission["identifier"])
        manifests[name] = {"name": name, "permissions": permissions, "default": document["default"]}
    if APP_MANIFEST not in manifests:
        raise ConfigError(f"permissions: no manifest named {APP_MANIFEST}")
    for name, manifest in manifests.items():
        for member in manifest["default"] or []:
            resolve_permission(manifests, member, name)
    return manifests


def resolve_permission(manifests, reference, context_manifest, seen=()):
    """The permissions a capability's (or a set's) reference stands for."""
    if reference in seen:
        raise ConfigError(f"permission set {reference} includes itself")
    if ":" in reference:
        manifest_name, identifier = reference.rsplit(":", 1)
    else:
        manifest_name, identifier = context_manifest, reference
    manifest = manifests.get(manifest_name)
    if manifest is None:
        raise ConfigError(f"permission {reference}: no manifest {manifest_name}")
    if identifier == "default":
        if manifest["default"] is None:
            raise ConfigError(f"permission {reference}: {manifest_name} has no default set")
        resolved = []
        for member in manifest["default"]:
            resolved += resolve_permission(manifests, member, manifest_name, seen + (reference,))
        return resolved
    for permission in manifest["permissions"]:
        if permission["identifier"] == identifier:
            return [permission]
    raise ConfigError(f"permission {reference}: not in {manifest_name}")


def resolve_allow_list(config, manifests):
    allowed = {}
    for relative in config.files("capabilities", ".json"):
        capability = config.read_json(relative)
        origins = ([None] if capability.get("local") else []) + capability.get("remote", [])
        for reference in capability["permissions"]:
            for permission in resolve_permission(manifests, reference, APP_MANIFEST):
                if permission["deny"]:
                    raise ConfigError(f"{relative}: {reference} denies commands; only grants are supported")
                for command in permission["allow"]:
                    grants = allowed.setdefault(command, [])
                    for origin in origins:
                        grants.append({"remote": origin, "windows": capability["windows"], "webviews": capability.get("webviews", [])})
    return dict(sorted(allowed.items()))


def check_app(app):
    unsupported = {
        "windows": [], "content_security_policy": None, "capabilities": [], "isolation": None,
        "local_file_protocol": {"enabled": False, "scope": []}, "tray_icon": None,
    }
    for key, value in unsupported.items():
        if app.get(key) != value:
            raise ConfigError(f"app.json: only {json.dumps(value)} is supported for {key}")


class Writer:
    def __init__(self):
        self.lines = []
        self.counter = 0

    def name(self, prefix):
        self.counter += 1
        return f"{prefix}_{self.counter}"

    @staticmethod
    def text(value):
        escaped = "".join(
            c if 0x20 <= ord(c) < 0x7F and c not in '"\\?' else "".join(f"\\{b:03o}" for b in c.encode())
            for c in value)
        return f'std::string_view("{escaped}", {len(value.encode())})'

    def bytes_array(self, prefix, data):
        name = self.name(prefix)
        rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 20]) for i in range(0, len(data), 20)]
        self.lines.append(f"alignas(16) constexpr unsigned char {name}[] = {{")
        self.lines += [f"    {row}," for row in rows] or ["    0,"]
        self.lines.append("};")
        return f"std::span<unsigned char const>({name}, {len(data)})"

    def texts(self, prefix, values):
        if not values:
            return "{}"
        name = self.name(prefix)
        self.lines.append(f"constexpr std::string_view {name}[] = {{")
        self.lines += [f"    {self.text(value)}," for value in values]
        self.lines.append("};")
        return name

    def records(self, prefix, type_name, items):
        if not items:
            return "{}"
        name = self.name(prefix)
        self.lines.append(f"constexpr {type_name} {name}[] = {{")
        self.lines += [f"    {item}," for item in items]
        self.lines.append("};")
        return name


def generate(config, brotli):
    app = config.read_json("app.json")
    check_app(app)
    plugins = config.read_json("plugins.json")
    manifests = load_manifests(config)
    allowed = resolve_allow_list(config, manifests)
    out = Writer()

    assets = []
    frontend = config.path(app["frontend_folder"])
    for path in sorted(p for p in frontend.rglob("*") if p.is_file()):
        relative = path.relative_to(frontend).as_posix()
        content = config.read_bytes(f"{app['frontend_folder']}/{relative}")
        compressed = subprocess.run([brotli, "--stdout", "--quality=11", "-"], input=content,
                                    stdout=subprocess.PIPE, check=True).stdout
        data = out.bytes_array("asset", compressed)
        assets.append(f"{{ {out.text('/' + relative)}, {data}, {len(content)} }}")

    width, height, pixels = decode_png_rgba(config.read_bytes(app["window_icon"]), app["window_icon"])
    window_icon = out.bytes_array("window_icon", pixels)

    plugin_settings = [f"{{ {out.text(name)}, {out.text(json.dumps(value, separators=(',', ':')))} }}"
                       for name, value in plugins.items()]

    manifest_records = []
    for manifest in manifests.values():
        permissions = [
            f"{{ {out.text(p['identifier'])}, {out.texts('allows', p['allow'])}, {out.texts('denies', p['deny'])} }}"
            for p in manifest["permissions"]]
        default = manifest["default"]
        manifest_records.append(
            f"{{ {out.text(manifest['name'])}, {out.records('permissions', 'PermissionData', permissions)}, "
            f"{'true' if default is not None else 'false'}, {out.texts('default_set', default or [])} }}")

    command_records = []
    for command, grants in allowed.items():
        grant_records = [
            f"{{ {'true' if g['remote'] is None else 'false'}, {out.text(g['remote'] or '')}, "
            f"{out.texts('windows', g['windows'])}, {out.texts('webviews', g['webviews'])} }}"
            for g in grants]
        command_records.append(f"{{ {out.text(command)}, {out.records('grants', 'GrantData', grant_records)} }}")

    fields = {
        "product_name": out.text(app["product_name"]),
        "main_executable": out.text(app["main_executable"]),
        "package_name": out.text(app["package_name"]),
        "version": out.text(app["version"]),
        "identifier": out.text(app["identifier"]),
        "frontend_folder": out.text(app["frontend_folder"]),
        "default_web_url": out.text(app["default_web_url"]),
        "global_scripting_interface": "true" if app["global_scripting_interface"] else "false",
        "icons": out.texts("icons", app["icons"]),
        "plugin_settings": out.records("plugin_settings", "PluginSettingsData", plugin_settings),
        "assets": out.records("assets", "AssetData", assets),
        "window_icon": f"{{ {window_icon}, {width}, {height} }}",
        "manifests": out.records("manifests", "ManifestData", manifest_records),
        "allowed_commands": out.records("allowed_commands", "AllowedCommandData", command_records),
        "injected_scripts": out.texts("injected_scripts", app["injected_scripts"]),
    }
    body = "\n".join(out.lines)
    initialiser = "\n".join(f"    .{key} = {value}," for key, value in fields.items())
    return f"""// Generated by desktop/config/generate.py from the files in desktop/config. Do not edit.
#include <desktop/config/context_data.h>

namespace desktop::config {{

namespace {{

{body}

}}

ContextData const generated_context = {{
{initialiser}
}};

}}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", required=True)
    parser.add_argument("--overlay")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--brotli", required=True)
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()

    values = dict(item.split("=", 1) for item in arguments.set)
    config = Config(arguments.config, arguments.overlay, values)
    try:
        source = generate(config, arguments.brotli)
    except (ConfigError, KeyError) as error:
        sys.exit(f"generate.py: {error}")
    output = pathlib.Path(arguments.output)
    if not output.exists() or output.read_text() != source:
        output.write_text(source)


if __name__ == "__main__":
    main()
