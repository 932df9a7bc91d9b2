# Shared by .ci/run and its stages.

. "$(dirname "${BASH_SOURCE[0]}")/../scripts/ensure_packages.sh"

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

# Lets Debian install packages of another architecture (i386), whose package
# lists must then be read again.
ensure_architecture() {
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        dpkg --add-architecture "$1"
        unset CI_APT_UPDATED
    fi
}
