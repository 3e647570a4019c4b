// Process entry of the data-logging daemon.
int main() { return 0; }
