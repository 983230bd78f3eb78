# Shared by scripts/build-windows and scripts/test-windows: the Debian
# packages of the Windows part (MinGW-w64 cross compilers, Wine, Tcl for the
# SQLite amalgamation, LLVM's dlltool for the MSVC import libraries, clang and
# lld-link for the test host linked as MSVC links), the two targets and their
# build directories.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PELMARIN_WINDOWS_PACKAGES=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine32:i386 wine64 tcl dpkg-dev libsqlite3-dev llvm clang lld)
# Target name, toolchain triple, build directory, Wine prefix architecture.
PELMARIN_WINDOWS_TARGETS=("win32 i686-w64-mingw32 build-win32 win32"
  "win64 x86_64-w64-mingw32 build-win64 win64")
# Where the SQLite amalgamation is cached between runs.
PELMARIN_WIN_DEPS=${PELMARIN_WIN_DEPS:-$PELMARIN_ROOT/build-win-deps}

# Installs the Windows part's packages (with the i386 architecture that
# wine32 needs), or prints what to run and stops.
pelmarin_require_windows_packages() {
  local missing need_arch=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then need_arch=1; fi
  missing=$(pelmarin_missing_packages "${PELMARIN_WINDOWS_PACKAGES[@]}")
  [ -z "$missing" ] && [ $need_arch -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages for the Windows build. Run as root:"
    [ $need_arch -eq 1 ] && echo "  dpkg --add-architecture i386 && apt-get update"
    echo "  apt-get install -y ${missing:-wine32:i386}"
    exit 1
  fi
  if [ $need_arch -eq 1 ]; then
    echo "Adding the i386 architecture (for wine32)"
    dpkg --add-architecture i386
  fi
  # pelmarin_require_packages runs apt-get update first, which the new
  # architecture needs too.
  if [ -z "$missing" ]; then
    apt-get update -qq
  else
    pelmarin_require_packages "${PELMARIN_WINDOWS_PACKAGES[@]}"
  fi
}
