// Program entry; filled in by the driver module.
int main() { return 0; }
