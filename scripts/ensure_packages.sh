# Sourced by CI and by the benchmark: installs Debian packages on demand.

# Installs with apt-get whichever of the named Debian packages are missing.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    echo "installing: ${missing[*]}"
    if [ -z "${CI_APT_UPDATED:-}" ]; then
        apt-get update -qq >/dev/null
        export CI_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
