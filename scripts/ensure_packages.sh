# Sourced by CI and by the benchmark: installs Debian packages on demand.

# Prints those of the named Debian packages that are not installed, one a line.
missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            echo "$pkg"
    done
}

# Installs with apt-get whichever of the named Debian packages are missing,
# waiting for an apt run that holds dpkg's lock to end first.
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    ((${#missing[@]})) || return 0
    echo "installing: ${missing[*]}"
    if [ -z "${CI_APT_UPDATED:-}" ]; then
        apt-get update -qq >/dev/null
        export CI_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}
