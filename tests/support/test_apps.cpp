// Real local applications for tests; filled in with the socket tests.
