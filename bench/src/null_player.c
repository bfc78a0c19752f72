/* The wave player for the benchmark: started like the real one, does nothing. */
int main(void)
{
	return 0;
}
