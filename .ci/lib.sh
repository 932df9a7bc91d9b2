# Shared by .ci/run and its stages.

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

# Prints "stage NAME: ok (Ns)" or "stage NAME: FAILED (Ns)" for a command,
# keeping its output in build-ci/NAME.log and showing the log's tail on failure.
run_stage() {
    local name=$1 start end status
    shift
    mkdir -p build-ci
    start=$(date +%s)
    if "$@" >"build-ci/$name.log" 2>&1; then status=ok; else status=FAILED; fi
    end=$(date +%s)
    echo "stage $name: $status ($((end - start))s)"
    if [ "$status" != ok ]; then
        tail -n 60 "build-ci/$name.log"
        return 1
    fi
}
