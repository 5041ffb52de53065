// The program that builds the test programs' shared precompiled header (see QdrmTargets.cmake).
int main() { return 0; }
