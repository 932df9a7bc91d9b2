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

# run_stage NAME COMMAND...
# Prints "stage NAME: ok (Ns)" or "stage NAME: FAILED (Ns)" for a command,
# keeping its output in build-ci/NAME.log and showing the log's tail on failure.
#
# Under .ci/run, whose builder makes every stage's build ahead of it
# (CI_AHEAD_DIR), the stage first waits for its own; in the builder itself
# (CI_AHEAD set), run_stage makes that build instead (make_ahead).
run_stage() {
    local name=$1 start status built=""
    shift
    mkdir -p build-ci
    if [ -n "${CI_AHEAD:-}" ]; then
        make_ahead "$name" "$@"
        return 0
    fi
    if [ -n "${CI_AHEAD_DIR:-}" ]; then
        # Until the build is made, or the builder is done with this stage's
        # script or gone without making it.
        while [ ! -e "$CI_AHEAD_DIR/$name.made" ] && [ ! -e "$CI_AHEAD_DIR/${0##*/}.done" ] &&
            kill -0 "$CI_BUILDER_PID" 2>/dev/null; do
            sleep 0.2
        done
        if [ -s "$CI_AHEAD_DIR/$name.made" ]; then
            built="; built ahead in $(<"$CI_AHEAD_DIR/$name.made")s"
        fi
    fi
    if [ -e "${CI_AHEAD_DIR:-/nonexistent}/$name.status" ]; then
        read -r status seconds <"$CI_AHEAD_DIR/$name.status"
        echo "stage $name: $status (${seconds}s, made ahead)"
    else
        start=$(date +%s)
        if "$@" >"build-ci/$name.log" 2>&1; then status=ok; else status=FAILED; fi
        echo "stage $name: $status ($(($(date +%s) - start))s$built)"
    fi
    if [ "$status" != ok ]; then
        tail -n 60 "build-ci/$name.log"
        return 1
    fi
}

# make_ahead NAME COMMAND...
# Makes ahead of a stage what its command builds before it tests: the
# configure and build steps of a workflow preset (cmake --workflow --preset
# W), which are then up to date when the stage runs the workflow. A workflow
# without a test step is the whole stage: its verdict is kept for the stage
# to report. A workflow in the README's build folder is left to its stage,
# since the stages before it use that build. Writes NAME.made (the seconds
# the build took, empty when there was none to make) in CI_AHEAD_DIR.
make_ahead() {
    local name=$1 steps step start status seconds=""
    shift
    if (($# == 4)) && [ "$1 $2 $3" = "cmake --workflow --preset" ] &&
        mapfile -t steps < <(.ci/presets.py steps "$4") &&
        [ "$(.ci/presets.py binary-dir "${steps[0]#* }")" != "$(.ci/presets.py binary-dir test)" ]; then
        start=$(date +%s)
        if printf '%s\n' "${steps[@]}" | grep -q '^test '; then
            for step in "${steps[@]}"; do
                case $step in
                configure\ *) cmake --preset "${step#* }" ;;
                build\ *) cmake --build --preset "${step#* }" ;;
                esac
            done >"$CI_AHEAD_DIR/$name.log" 2>&1 || true
        else
            if "$@" >"build-ci/$name.log" 2>&1; then status=ok; else status=FAILED; fi
            echo "$status $(($(date +%s) - start))" >"$CI_AHEAD_DIR/$name.status"
        fi
        seconds=$(($(date +%s) - start))
    fi
    printf '%s' "$seconds" >"$CI_AHEAD_DIR/$name.made"
}
