// The one source of the program that builds the tests' precompiled header.
int main() { return 0; }
