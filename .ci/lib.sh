# Shared by .ci/run and its stages.

. "$(dirname "${BASH_SOURCE[0]}")/../scripts/ensure_packages.sh"

# needs PACKAGE...: the Debian packages a stage needs, NAME:ARCH for another
# architecture's. Asked for them (CI_LIST_PACKAGES set), the stage prints them
# and ends there: .ci/run installs every stage's at the start, in one apt-get
# run in the background (CI_PACKAGES_PID). A stage that finds one missing waits
# for that run to end, then installs whatever is still missing, as it does when
# run on its own.
needs() {
    local pkg
    if [ -n "${CI_LIST_PACKAGES:-}" ]; then
        printf '%s\n' "$@"
        exit 0
    fi
    [ -n "$(missing_packages "$@")" ] || return 0
    if [ -n "${CI_PACKAGES_PID:-}" ]; then
        while kill -0 "$CI_PACKAGES_PID" 2>/dev/null; do sleep 1; done
    fi
    for pkg in "$@"; do
        if [[ $pkg == *:* ]]; then ensure_architecture "${pkg#*:}"; fi
    done
    ensure_packages "$@"
}

# Lets Debian install packages of another architecture (i386), whose package
# lists must then be read again.
ensure_architecture() {
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        dpkg --add-architecture "$1"
        unset CI_APT_UPDATED
    fi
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
