-- wrk script of make bench: prints latency percentiles beyond those of --latency, in
-- microseconds, one per line, for bench.py to read.
done = function(summary, latency, requests)
    for _, p in ipairs({50, 90, 99, 99.9}) do
        io.write(string.format("percentile %s %d\n", p, latency:percentile(p)))
    end
    io.write(string.format("percentile max %d\n", latency.max))
end
