// The one source of the library that builds the libraries' precompiled header.
