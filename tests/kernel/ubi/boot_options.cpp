// Images that boot to UBI's start-up with "ubi.mtd=" options of their own;
// their console lines are the test.
