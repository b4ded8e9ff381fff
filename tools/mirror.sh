# Sourced by the scripts that fetch from Debian's archive; the repository
# names no mirror of its own.
#
# debian_mirror WHO prints the Debian mirror to use, without a trailing "/":
# $VESK_MIRROR when set, else the first Debian mirror the machine itself
# names: in its apt sources (deb822 "URIs:" lines, or one-line "deb URL"
# entries), then, on a machine whose apt uses another archive (Ubuntu, say),
# in the Debian template of python-apt or in debootstrap's default.  With
# none of them it says so in one line on stderr, prefixed by WHO, and fails.
debian_mirror() {
    local mirror=${VESK_MIRROR:-}
    if [ -z "$mirror" ]; then
        mirror=$( { sed -n -E 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null
                   sed -n -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
                       /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
                   sed -n -E 's/^BaseURI:[[:space:]]*([^[:space:]]+).*/\1/p' /usr/share/python-apt/templates/Debian.info 2>/dev/null
                   sed -n -E 's/^DEF_MIRROR="([^"]+)".*/\1/p' /usr/sbin/debootstrap 2>/dev/null; } \
                 | grep -E '/debian/?$' | head -n 1 || true)
    fi
    if [ -z "$mirror" ]; then
        echo "$1: this machine names no Debian mirror (apt sources, python-apt, debootstrap); set VESK_MIRROR to one, a URL ending in /debian" >&2
        return 1
    fi
    echo "${mirror%/}"
}
