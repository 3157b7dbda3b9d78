# Shared by the tools (sourced, from the repository's top directory): their help text and
# the build trees of tools/test.

# Prints the comment block under a tool's first line, its help, without the comment marks.
vq_help() {
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$1"
}

# The trees tools/test builds and tests, in its order; each lives in build/<tree>.
VQ_TREES=(plain asan tsan mips64el)

# Configures build/TREE as tools/test does (Ninja for a new tree; an existing tree keeps its
# generator), CMake's output into the file named.
vq_configure_tree() {
    local tree=$1 log=$2 dir=build/$1
    local gen=() args=()
    [[ -f $dir/CMakeCache.txt ]] || gen=(-G Ninja)
    case $tree in
    plain) ;;
    asan) args=(-DVQ_SANITIZE=address,undefined) ;;
    tsan) args=(-DVQ_SANITIZE=thread) ;;
    mips64el) args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips64el-linux-gnuabi64.cmake") ;;
    *) echo "unknown tree '$tree' (${VQ_TREES[*]})" >"$log"; return 2 ;;
    esac
    mkdir -p build
    cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >"$log" 2>&1
}
