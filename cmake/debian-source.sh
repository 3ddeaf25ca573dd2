#!/usr/bin/env bash
# debian-source.sh PACKAGE DEST
# debian-source.sh --deb-src-lines    (prints the deb-src lines it would use)
#
# Unpacks Debian's source package PACKAGE (patches applied) into DEST/PACKAGE
# for the device build, with an apt configuration of its own under DEST/apt:
# deb-src lines for the machine's Debian archives (the `deb` entries of its
# sources.list and sources.list.d whose address names Debian), private index
# and cache folders. The machine's own apt setup is read, never changed.
#
# The version is the one of the installed binary packages built from the
# same source (so the device compiles the code the host tree links) when the
# indexes still offer it, else the newest they offer. DEST/PACKAGE/.debian-source
# records the version; a package already unpacked is left as it is.
#
# Exit status: 0 unpacked (or already there), 2 the source cannot be had on
# this machine (the reason and the commands to run are printed), 1 other
# failures.
#
# BRAMBLE_APT_ETC names the apt configuration folder to read (/etc/apt).
set -euo pipefail

apt_etc="${BRAMBLE_APT_ETC:-/etc/apt}"

# "URI SUITE COMPONENTS..." for every `deb` source of the machine.
machine_deb_sources() {
    local f
    for f in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}//p' "$f" |
            awk '{ printf "%s", $1; for (i = 2; i <= NF; i++) printf " %s", $i; printf "\n" }'
    done
    for f in "$apt_etc"/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # deb822 stanzas: one line per URI and suite for the stanzas whose
        # Types include deb (continuation lines, which begin with white
        # space, belong to the field before and are skipped).
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no")
                    for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s], comps
                types = ""; nu = 0; ns = 0; comps = ""; enabled = ""
            }
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            /^[[:space:]]/ { next }
            {
                key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
                if (key == "types") types = $0
                else if (key == "uris") nu = split($0, uris, " ")
                else if (key == "suites") ns = split($0, suites, " ")
                else if (key == "components") comps = $0
                else if (key == "enabled") enabled = tolower($0)
            }
            END { flush() }
        ' "$f"
    done
}

# The Debian archives among them (their address names Debian), as deb-src.
deb_src_lines() { machine_deb_sources | awk '$1 ~ /debian/ { print "deb-src " $0 }' | sort -u; }

if [ "${1:-}" = --deb-src-lines ]; then
    deb_src_lines
    exit 0
fi

pkg="$1"
dest="$2"
target="$dest/$pkg"
[ -f "$target/.debian-source" ] && exit 0

say() { printf 'debian-source: %s\n' "$*" >&2; }
unavailable() {
    say "$pkg: $*"
    exit 2
}

command -v apt-get >/dev/null || unavailable "apt-get not found (not a Debian machine)"
command -v dpkg-source >/dev/null || unavailable "dpkg-source not found; run: apt-get install -y dpkg-dev"

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
deb_src_lines >"$apt_dir/sources.list"
[ -s "$apt_dir/sources.list" ] || unavailable "the machine lists no Debian archive in $apt_etc/sources.list or $apt_etc/sources.list.d"

apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)")

printable_commands() {
    printf '  apt-get'
    printf " %q" "${apt_options[@]}" update
    printf '\n  mkdir -p %q && cd %q && apt-get' "$dest/download" "$dest/download"
    printf " %q" "${apt_options[@]}" source "$pkg"
    printf '\n'
}

# apt-get update reports an archive it cannot reach as a warning only, so
# success is a source index on disk.
have_indexes() { compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; }
if [ ! -f "$apt_dir/lists/.updated" ]; then
    apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 || true
    if ! have_indexes; then
        say "$pkg: cannot read the Debian source indexes ($(tail -n 1 "$apt_dir/update.log"))"
        say "the device build needs them; with a network to the Debian archive, run:"
        printable_commands >&2
        exit 2
    fi
    touch "$apt_dir/lists/.updated"
fi

# The version of the installed binary packages built from this source.
installed="$(dpkg-query -W -f='${source:Package} ${source:Version}\n' 2>/dev/null |
    awk -v p="$pkg" '$1 == p && !found { print $2; found = 1 }')"

download="$dest/download"
rm -rf "$download"
mkdir -p "$download"
fetched=""
if [ -n "$installed" ] && (cd "$download" && apt-get "${apt_options[@]}" -qq source "$pkg=$installed") >"$apt_dir/$pkg.log" 2>&1; then
    fetched="$installed"
else
    rm -rf "$download" && mkdir -p "$download"
    if ! (cd "$download" && apt-get "${apt_options[@]}" -qq source "$pkg") >"$apt_dir/$pkg.log" 2>&1; then
        say "$pkg: apt-get source failed ($(tail -n 1 "$apt_dir/$pkg.log")); the commands were:"
        printable_commands >&2
        exit 2
    fi
fi
dsc="$(ls "$download"/*.dsc | head -n 1)"
[ -n "$fetched" ] || fetched="$(sed -n 's/^Version: //p' "$dsc" | head -n 1)"
unpacked="$(find "$download" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
[ -n "$unpacked" ] || { say "$pkg: apt-get source left no unpacked tree"; exit 1; }
rm -rf "$target"
mv "$unpacked" "$target"
printf '%s %s\n' "$pkg" "$fetched" >"$target/.debian-source"
rm -rf "$download"
say "$pkg $fetched unpacked from Debian's source package"
