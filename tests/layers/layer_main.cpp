// A program made of one library, linked whole, and what it names: that it
// links at all is the check (tests/CMakeLists.txt).
int main() { return 0; }
