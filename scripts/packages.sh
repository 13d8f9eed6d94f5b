# Debian packages the project needs, by purpose. Sourced by run.sh and test.sh.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins libexpat1-dev
  qtkeychain-qt6-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev gnome-keyring dbus libsecret-1-0"
TEST_PACKAGES="dbus-x11 libsecret-tools dovecot-imapd openssl curl python3 python3-aiosmtpd
  python3-openpyxl libxlsxwriter-dev"
BENCH_PACKAGES="libbenchmark-dev python3-openpyxl libxlsxwriter-dev"
SCREENSHOT_PACKAGES="xvfb x11-utils imagemagick xdotool"
FUZZ_PACKAGES="clang"

# Installs whichever of the given packages are missing (through sudo when not root).
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
