# The shell side of e2e_console.h, for scripts that set CLI to orva-cli.

# print PATH: the stored configuration, without the console's indentation.
print() {
    "$CLI" call ds config.print "$1" | tr -d '\n\t'
}

# request RIGHTS JSON: the front end's answer.
request() {
    "$CLI" call e2e request "{\"rights\":$1,\"request\":$2}"
}

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}
